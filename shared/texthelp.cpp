#include "texthelp.h"

#include <stdlib.h>
#include <string.h>

static char errorBuffer[MAXSTATUSTEXT];

static int InSet(char c, const char *set)
{
    for (; *set != '\0'; set++)
        if (*set == c)
            return 1;
    return 0;
}

char *TrimRightChars(char *text, const char *set)
{
    if (text == nullptr || set == nullptr)
        return text;
    // Here n is the length still kept; testing it before text[n - 1] stops the loop at the start
    // of an empty or fully trimmed text.
    for (size_t n = strlen(text); n > 0 && InSet(text[n - 1], set); n--)
        text[n - 1] = '\0';
    return text;
}

char *TrimLeftChars(char *text, const char *set)
{
    if (text == nullptr || set == nullptr)
        return text;
    char *p = text;
    while (*p != '\0' && InSet(*p, set))
        p++;
    if (*p == '\0') {
        text[0] = '\0';
        return text;
    }
    if (p != text) {
        // The target lies before the source, so copying upwards reads each byte before it is
        // overwritten; the terminator is copied last and ends the loop.
        char *q = text;
        while ((*q++ = *p++) != '\0')
            ;
    }
    return text;
}

char *ErrorText(Status status)
{
    LoadStatusText(0, static_cast<Status>(status & ERR_MASK), errorBuffer, sizeof errorBuffer);
    // Ends the text whatever LoadStatusText left in the last byte.
    errorBuffer[sizeof errorBuffer - 1] = '\0';
    return errorBuffer;
}

char *LowerCaseText(char *text)
{
    if (text == nullptr)
        return text;
    for (char *p = text; *p != '\0'; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p + 0x20);
    return text;
}

char *DuplicateText(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy != nullptr)
        memcpy(copy, text, size);
    return copy;
}

/* Whether `c` is one of the blanks TrimRightBlanks removes. */
static int IsBlank(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

char *TrimRightBlanks(char *text)
{
    /* TrimRightChars(text, " \n\r\t") without looking the set up for each
     * byte: names trims four texts per person, nearly all with nothing to
     * trim. */
    if (text == nullptr)
        return text;
    size_t n = strlen(text);
    while (n > 0 && IsBlank(text[n - 1]))
        text[--n] = '\0';
    return text;
}

char *TrimLeftSpaces(char *text)
{
    if (text == nullptr)
        return text;
    char *p = text;
    while (*p == ' ')
        p++;
    if (p != text) {
        char *q = text;
        while ((*q++ = *p++) != '\0')
            ;
    }
    return text;
}

char *DeleteChars(char *text, int32_t count, int32_t position)
{
    if (text == nullptr || count <= 0 || position < 0)
        return text;
    size_t n = strlen(text);
    size_t pos = static_cast<size_t>(position);
    if (pos >= n)
        return text;
    size_t cnt = static_cast<size_t>(count);
    // Since pos < n, the subtraction cannot wrap. For "abcdef", count 10 at position 4, 10 > 2
    // cuts the text to "abcd".
    if (cnt > n - pos) {
        text[pos] = '\0';
        return text;
    }
    // The extra byte is the terminator: ("abcdef", 2, 1) moves the 4 bytes of "def" and its NUL
    // from offset 3 to 1.
    memmove(text + pos, text + pos + cnt, n - pos - cnt + 1);
    return text;
}

char *InsertText(char *text, int32_t capacity, const char *insert, int32_t position)
{
    if (text == nullptr || insert == nullptr)
        return text;
    size_t m = strlen(insert);
    if (m == 0)
        return text;
    size_t n = strlen(text);
    if (capacity <= 0 || n + m + 1 > static_cast<size_t>(capacity))
        return text;
    size_t pos = position < 0 ? 0 : static_cast<size_t>(position);
    if (pos > n)
        pos = n;
    // The tail must move before the insert is copied, or the copy would overwrite it.
    memmove(text + pos + m, text + pos, n - pos + 1);
    memcpy(text + pos, insert, m);
    return text;
}

/* ReplaceAll for a replacement longer than `find`: each one opens the text
 * up behind it. */
static char *ReplaceGrowing(char *text, int32_t capacity, const char *find, size_t findLength,
                            const char *replacement, size_t replacementLength, char *hit)
{
    for (;;) {
        size_t n = strlen(text);
        if (n - findLength + replacementLength + 1 >
            static_cast<size_t>(capacity < 0 ? 0 : capacity))
            return text;
        int32_t p = static_cast<int32_t>(hit - text);
        DeleteChars(text, static_cast<int32_t>(findLength), p);
        InsertText(text, capacity, replacement, p);
        hit = strstr(text + p + replacementLength, find);
        if (hit == nullptr)
            return text;
    }
}

/* The first occurrence of `find` (findLength bytes, at least one) in
 * `text`, or null: strstr for the short texts and patterns ReplaceAll is
 * given, without its set-up cost. */
static char *FindText(char *text, const char *find, size_t findLength)
{
    const char first = find[0];
    for (char *p = text; (p = strchr(p, first)) != nullptr; p++) {
        /* find[i] is never the terminator, so the comparison stops at the
         * end of the text. */
        size_t i = 1;
        while (i < findLength && p[i] == find[i])
            i++;
        if (i == findLength)
            return p;
    }
    return nullptr;
}

char *ReplaceAll(char *text, int32_t capacity, const char *find, const char *replacement)
{
    if (text == nullptr || find == nullptr || replacement == nullptr || *find == '\0')
        return text;
    size_t findLength = strlen(find);
    char *hit = FindText(text, find, findLength);
    if (hit == nullptr)
        return text; /* nothing to do, nothing touched */
    size_t replacementLength = strlen(replacement);
    if (replacementLength > findLength)
        return ReplaceGrowing(text, capacity, find, findLength, replacement, replacementLength,
                              hit);
    /* A replacement no longer than `find`: one pass that moves each stretch
     * between two hits down once.  Everything from `in` on is still the
     * text as given, so each search there sees what a search of the edited
     * text would see behind the last replacement.  The text never grows, so
     * if the first replacement fits, all of them do. */
    size_t room = static_cast<size_t>(capacity < 0 ? 0 : capacity);
    if (strlen(text) - findLength + replacementLength + 1 > room)
        return text;
    char *out = hit;
    char *in = hit;
    while (hit != nullptr) {
        size_t stretch = static_cast<size_t>(hit - in);
        if (stretch > 0 && out != in)
            memmove(out, in, stretch);
        out += stretch;
        memcpy(out, replacement, replacementLength);
        out += replacementLength;
        in = hit + findLength;
        hit = FindText(in, find, findLength);
    }
    if (out != in)
        memmove(out, in, strlen(in) + 1);
    return text;
}

int32_t IsNumeric(const char *text)
{
    if (text == nullptr)
        return 0;
    int32_t result = 1;
    // A sign, point or blank also gives 0, so "-5" is not numeric.
    for (const char *p = text; *p != '\0'; p++)
        if (*p < '0' || *p > '9')
            result = 0;
    return result;
}
