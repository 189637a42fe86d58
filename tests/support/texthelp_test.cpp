// The text helpers, a table of cases per routine, and ErrorText against the
// scripted double of the directory library (linked in directly).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "texthelp.h"

namespace
{

// Runs `edit` on a copy of `input` in a buffer of `capacity` bytes guarded by
// a canary, checks the routine returned its argument and wrote nothing past
// the buffer, and gives back the text.
template <typename Edit>
std::string Edited(const std::string &input, Edit edit, size_t capacity = 64)
{
    // The input, with its terminator, must fit in `capacity`. The bytes after it stay '#', so a
    // routine that loses the terminator gives back a text with stray '#' at its end instead of one
    // that happens to look right.
    std::string buffer(capacity + 8, '#');
    memcpy(buffer.data(), input.c_str(), input.size() + 1);
    char *text = buffer.data();
    // Both sides are char pointers, so this compares addresses, not texts.
    EXPECT_EQ(edit(text), text);
    EXPECT_EQ(buffer.substr(capacity), std::string(8, '#')) << "wrote past the buffer";
    return std::string(text);
}

// The tables for TrimRightBlanks and TrimLeftSpaces leave `set` null, as those routines take the
// text alone.
struct Case {
    const char *input;
    const char *set; // or find, or insert
    const char *expected;
};

TEST(TrimRightChars, Table)
{
    // `set` is a set of characters, not a suffix: "a, ," loses comma, space and comma in turn and
    // ends as "a". An empty set removes nothing.
    const Case cases[] = {
        {"", ",", ""},       {"abc", "", "abc"},  {",,,", ",", ""},
        {"ab,,", ",", "ab"}, {",ab", ",", ",ab"}, {"a, ,", ", ", "a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Edited(c.input, [&](char *t) { return TrimRightChars(t, c.set); }), c.expected)
            << c.input;
}

TEST(TrimRightChars, OverwritesEveryRemovedByte)
{
    char text[] = "ab,,,";
    TrimRightChars(text, ",");
    // Six bytes are the whole array: "ab", three zeros for the commas and the old terminator. A
    // string comparison would stop at the first zero and miss commas left behind it.
    EXPECT_EQ(0, memcmp(text, "ab\0\0\0", 6));
}

TEST(TrimLeftChars, Table)
{
    // Only the leading run goes: ", ,x," keeps the comma after the x.
    const Case cases[] = {
        {", ,x,", " ,", "x,"}, {", , ,", " ,", ""}, {"", ",", ""},
        {"abc", ",", "abc"},   {"abc", "", "abc"},  {",a", ",", "a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Edited(c.input, [&](char *t) { return TrimLeftChars(t, c.set); }), c.expected)
            << c.input;
}

TEST(TrimRightBlanks, Table)
{
    // Blanks here are space, tab, CR and LF. Vertical tab and form feed stay, so isspace() would
    // be no substitute.
    const Case cases[] = {
        {"a \t\r\n", nullptr, "a"}, {"a\v", nullptr, "a\v"}, {"a\f", nullptr, "a\f"},
        {" \t\r\n ", nullptr, ""},  {"", nullptr, ""},       {" a b ", nullptr, " a b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Edited(c.input, TrimRightBlanks), c.expected) << c.input;
}

TEST(TrimLeftSpaces, Table)
{
    // Only spaces count, so a tab ends the run: " \t a" loses one space and keeps the rest.
    const Case cases[] = {
        {"   a ", nullptr, "a "}, {"\ta", nullptr, "\ta"},    {"   ", nullptr, ""},
        {"", nullptr, ""},        {" \t a", nullptr, "\t a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Edited(c.input, TrimLeftSpaces), c.expected) << c.input;
}

TEST(LowerCaseText, MapsOnlyAsciiCapitals)
{
    EXPECT_EQ(Edited("ABC xyz", LowerCaseText), "abc xyz");
    // '@' and '[' are the ASCII neighbours of 'A' and 'Z', which catches a range off by one. The
    // byte C9 is a capital in Latin-1 and must come through unchanged.
    EXPECT_EQ(Edited("@[Z\xC9", LowerCaseText), "@[z\xC9");
    EXPECT_EQ(Edited("", LowerCaseText), "");
}

TEST(DuplicateText, CopiesIntoANewBlock)
{
    const char *inputs[] = {"", "abc", "\xC9t\xC9"};
    for (const char *input : inputs) {
        char *copy = DuplicateText(input);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, input);
        EXPECT_STREQ(copy, input);
        // The copy belongs to the caller and is released with free().
        free(copy);
    }
}

TEST(DeleteChars, Table)
{
    struct {
        const char *input;
        // The count comes before the position, which is zero-based: 2 at 1 takes "bc" out of
        // "abcdef".
        int32_t count, position;
        const char *expected;
    } cases[] = {
        {"abcdef", 2, 1, "adef"},
        {"abcdef", 2, 4, "abcd"},
        {"abcdef", 0, 3, "abcdef"},
        {"abcdef", 6, 0, ""},
        {"", 0, 0, ""},
        // Outside what callers pass: cut at the position, or leave alone.
        {"abcdef", 9, 4, "abcd"},
        {"abc", 1, 3, "abc"},
        {"abc", 1, 7, "abc"},
        {"abc", -1, 0, "abc"},
        {"abc", 1, -1, "abc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Edited(c.input, [&](char *t) { return DeleteChars(t, c.count, c.position); }),
                  c.expected)
            << c.input << " " << c.count << " " << c.position;
}

TEST(InsertText, Table)
{
    struct {
        const char *input;
        // The size of the whole buffer, terminator included: "abc" with "XY" needs 3 + 2 + 1 = 6.
        // It is also passed to Edited, so the canary begins right where the routine must stop.
        int32_t capacity;
        const char *insert;
        int32_t position;
        const char *expected;
    } cases[] = {
        {"abc", 64, "XY", 0, "XYabc"},
        {"abc", 64, "XY", 1, "aXYbc"},
        {"abc", 64, "XY", 3, "abcXY"},
        {"abc", 64, "", 1, "abc"},
        {"", 64, "XY", 0, "XY"},
        // Exactly fits, terminator included; one byte short leaves it alone.
        {"abc", 6, "XY", 1, "aXYbc"},
        {"abc", 5, "XY", 1, "abc"},
        // Positions outside the text append or prepend.
        {"abc", 64, "XY", 9, "abcXY"},
        {"abc", 64, "XY", -2, "XYabc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Edited(
                      c.input,
                      [&](char *t) { return InsertText(t, c.capacity, c.insert, c.position); },
                      static_cast<size_t>(c.capacity)),
                  c.expected)
            << c.input << " " << c.insert << " " << c.position;
}

TEST(ReplaceAll, Table)
{
    struct {
        const char *input;
        int32_t capacity;
        const char *find, *replacement;
        const char *expected;
    } cases[] = {
        {"   ", 64, "  ", " ", "  "},
        {"p  q   r", 64, "  ", " ", "p q  r"},
        {"p q  r", 64, "  ", " ", "p q r"},
        {"     ", 64, "  ", " ", "   "},
        {"aaa", 64, "aa", "b", "ba"},
        {"aa", 64, "a", "aa", "aaaa"},
        {"abc", 64, "x", "y", "abc"},
        {"abc", 64, "", "y", "abc"},
        {"a-b-c", 64, "-", "", "abc"},
        // A start of `find` that does not go on, and one cut by the end.
        {"aab-abab", 64, "ab", "X", "aX-XX"},
        {"xa", 64, "ab", "-", "xa"},
        // Multi-byte text: the ideographic spaces share their first bytes
        // with the ideographs around them.
        {"Zoë  Ng", 64, "  ", " ", "Zoë Ng"},
        {"山田\u3000\u3000\u3000花子", 64, "\u3000\u3000", "\u3000", "山田\u3000\u3000花子"},
        // The pass stops before the replacement that would not fit in 7 bytes.
        {"a-b-c", 7, "-", "==", "a==b-c"},
        {"a-b-c", 6, "-", "==", "a-b-c"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Edited(
                      c.input,
                      [&](char *t) { return ReplaceAll(t, c.capacity, c.find, c.replacement); },
                      static_cast<size_t>(c.capacity)),
                  c.expected)
            << c.input << " / " << c.find << " / " << c.replacement;
}

TEST(IsNumeric, Table)
{
    // Digits only, with no limit on the value: 4294967296 is past 32 bits and still passes. The
    // empty text counts as numeric.
    struct {
        const char *text;
        int32_t expected;
    } cases[] = {
        {"", 1},   {"0042", 1}, {"4294967296", 1}, {"12a", 0}, {"-7", 0},
        {"+7", 0}, {"1.5", 0},  {" 1", 0},         {"1 ", 0},  {"\xB9", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsNumeric(c.text), c.expected) << c.text;
}

TEST(NullPointers, DoNothing)
{
    char text[] = "abc";
    EXPECT_EQ(TrimRightChars(nullptr, ","), nullptr);
    EXPECT_EQ(TrimRightChars(text, nullptr), text);
    EXPECT_EQ(TrimLeftChars(nullptr, ","), nullptr);
    EXPECT_EQ(TrimRightBlanks(nullptr), nullptr);
    EXPECT_EQ(TrimLeftSpaces(nullptr), nullptr);
    EXPECT_EQ(LowerCaseText(nullptr), nullptr);
    EXPECT_EQ(DuplicateText(nullptr), nullptr);
    EXPECT_EQ(DeleteChars(nullptr, 1, 0), nullptr);
    EXPECT_EQ(InsertText(nullptr, 8, "x", 0), nullptr);
    EXPECT_EQ(InsertText(text, 8, nullptr, 0), text);
    EXPECT_EQ(ReplaceAll(text, 8, nullptr, "x"), text);
    // Null is not numeric, unlike the empty text.
    EXPECT_EQ(IsNumeric(nullptr), 0);
    EXPECT_STREQ(text, "abc");
}

TEST(ErrorText, SameBufferAndTextOfTheLowBitsOnly)
{
#ifdef _WIN32
    _putenv("NNOTES_SCRIPT="); // Windows' way of removing a variable
#else
    // This must come before the first ErrorText call, since the double reads its script only once.
    unsetenv("NNOTES_SCRIPT");
#endif
    char *first = ErrorText(0x0103);
    // A copy, because later calls write into the same buffer that `first` points to.
    std::string text = first;
    EXPECT_EQ(text, "Scripted error 259");
    // The same address, not just an equal text. The top two bits are dropped: 0x8103, 0x4103 and
    // 0xC103 all come down to 0x0103, which is 259.
    EXPECT_EQ(ErrorText(0x8103), first);
    EXPECT_EQ(std::string(ErrorText(0x4103)), text);
    EXPECT_EQ(std::string(ErrorText(0xC103)), text);
    EXPECT_EQ(std::string(ErrorText(0xC000)), "Scripted error 0");
}

// Run in its own process (see CMakeLists): the double reads its script once.
TEST(ErrorTextUnterminated, IsTerminatedWhateverTheLibraryWrote)
{
    const char *script = getenv("NNOTES_SCRIPT");
    if (script == nullptr || strstr(script, "unterminated") == nullptr)
        GTEST_SKIP() << "needs the unterminated-text script";
    char *text = ErrorText(7);
    // The text is cut to leave the last of MAXSTATUSTEXT bytes for the terminator.
    EXPECT_EQ(strlen(text), MAXSTATUSTEXT - 1u);
}

} // namespace
