/*
 * listing.cpp - the name-cache tally of an import.
 */
#include "listing.h"

#include <string.h>

#include <algorithm>

#include "console.h"
#include "nnotes_admin.h"
#include "values.h"

// The length is passed for the first name only, as item names come as a pointer and a length; `b`
// must end in a zero byte.
static bool SameNameAscii(const char *a, size_t aLength, const char *b)
{
    return SameName(a, aLength, b, strlen(b));
}

/* The text names would read for a summary item: a text as it is, a text
 * list's first entry.  False for other types. */
static bool SummaryText(const NnItemInfo &item, std::string *text)
{
    // A text list value is a 16-bit little-endian count, then one 16-bit length per entry, then
    // the bytes of the entries one after another.
    const unsigned char *value = static_cast<const unsigned char *>(item.value);
    if (item.type == TYPE_TEXT) {
        text->assign(static_cast<const char *>(item.value), item.valueLength);
        return true;
    }
    if (item.type == TYPE_TEXT_LIST) {
        text->clear();
        // The size test comes first so that a short value is not read past its end. A list without
        // entries still counts as a text, the empty one.
        if (item.valueLength < 4 || (value[0] | value[1] << 8) == 0)
            return true;
        size_t count = static_cast<size_t>(value[0] | value[1] << 8);
        size_t first = static_cast<size_t>(value[2] | value[3] << 8);
        // Skips the count and all the lengths: with 2 entries the first text starts at byte 2 + 2
        // * 2 = 6.
        size_t at = 2 + 2 * count;
        // A first entry that would run past the end of the value leaves the text empty, and the
        // result is still true.
        if (at + first <= item.valueLength)
            text->assign(reinterpret_cast<const char *>(value + at), first);
        return true;
    }
    return false;
}

// The counts of causes are independent of each other: a document without a Form and without a
// LastName raises both noForm and noLastName, so the causes may add up to more than the documents
// left out.
void TallyNote(NoteHandle note, ListingTally *tally)
{
    NnNoteInfo info;
    if (NnNoteGetInfo(note, &info) != NOERROR || info.noteClass != NOTE_CLASS_DOCUMENT)
        return;
    tally->documents++;
    bool hasForm = false, hasFirst = false, hasLast = false;
    std::string form;
    NnItemInfo item;
    for (uint32_t i = 0; NnItemGet(note, i, &item) == NOERROR; i++) {
        // An item without the summary flag is passed over, so a FirstName stored that way counts
        // as missing.
        if (!item.summary)
            continue;
        // names takes the first item of a name, as the summary lookup does.
        if (!hasForm && SameNameAscii(item.name, item.nameLength, "Form")) {
            hasForm = true;
            // The placeholder is tallied among the other forms, so a Form of another type shows up
            // in the report as a value of its own.
            if (!SummaryText(item, &form))
                form = "(not a text)";
        } else if (SameNameAscii(item.name, item.nameLength, "FirstName")) {
            hasFirst = true;
        } else if (SameNameAscii(item.name, item.nameLength, "LastName")) {
            hasLast = true;
        }
    }
    bool person = hasForm && form == "Person";
    // An empty Form is not a missing one: it is counted in otherForms under the empty text.
    if (!hasForm)
        tally->noForm++;
    else if (!person)
        tally->otherForms[form]++;
    if (!hasFirst)
        tally->noFirstName++;
    if (!hasLast)
        tally->noLastName++;
    if (person && hasFirst && hasLast)
        tally->listed++;
}

/* Lower case, without blanks, '_' and '-': "First Name" and "first_name"
 * both give "firstname". */
static std::string Folded(const std::string &name)
{
    std::string folded;
    for (char c : name) {
        if (c == ' ' || c == '\t' || c == '_' || c == '-')
            continue;
        folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    return folded;
}

/* Edits (a byte changed, left out, added, or two neighbours swapped) from a
 * to b, counted up to 3. */
static size_t Distance(const std::string &a, const std::string &b)
{
    // Each edit changes the length by one at most, so such a pair needs more than 3 edits and the
    // table can be spared.
    if (a.size() > b.size() + 3 || b.size() > a.size() + 3)
        return 3;
    // d[i][j] is the number of edits from the first i bytes of a to the first j bytes of b; row
    // and column 0 stand for an empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++)
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours count as one edit, not two: "fristname" is at distance 1 from
            // "firstname".
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return std::min<size_t>(d[a.size()][b.size()], 3);
}

long NearMissColumn(const std::vector<std::string> &header, const char *wanted)
{
    std::string target = Folded(wanted);
    long best = -1;
    // Starting at 3 with a strict comparison accepts distances 0 to 2 only, and the leftmost
    // column wins a tie. "lastname" is 3 edits from "firstname", so neither of the two is
    // suggested for the other.
    size_t bestDistance = 3;
    for (size_t i = 0; i < header.size(); i++) {
        // An exact match further right also discards a near miss found before it.
        if (SameNameAscii(header[i].data(), header[i].size(), wanted))
            return -1; // the column is there
        size_t distance = Distance(Folded(header[i]), target);
        if (distance < bestDistance) {
            best = static_cast<long>(i);
            bestDistance = distance;
        }
    }
    return best;
}

static bool HasColumn(const std::vector<std::string> &header, const char *name)
{
    for (const std::string &column : header)
        if (SameNameAscii(column.data(), column.size(), name))
            return true;
    return false;
}

/* Prints a value in double quotes, control bytes as spaces, cut at 40. */
static void PrintValue(FILE *out, const std::string &value)
{
    ConsolePutc('"', out);
    for (size_t i = 0; i < value.size() && i < 40; i++) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control bytes where char is
        // signed.
        unsigned char c = static_cast<unsigned char>(value[i]);
        ConsolePutc(c < 0x20 ? ' ' : c, out);
    }
    ConsolePuts(value.size() > 40 ? "...\"" : "\"", out);
}

static void MissingItem(FILE *out, long count, const char *name,
                        const std::vector<std::string> &header)
{
    if (count == 0)
        return;
    ConsolePrint(out, "  %ld %s no %s", count, count == 1 ? "has" : "have", name);
    if (header.empty()) { // not from a CSV
        ConsolePutc('\n', out);
        return;
    }
    // The column is there, so the rows left it empty: import stores no item for an empty field
    // unless it is quoted.
    if (HasColumn(header, name)) {
        ConsolePuts(" (an empty field without quotes)\n", out);
        return;
    }
    ConsolePrint(out, ": the header has no \"%s\" column", name);
    long near = NearMissColumn(header, name);
    if (near >= 0) {
        ConsolePuts("; ", out);
        PrintValue(out, header[static_cast<size_t>(near)]);
        // `near` counts from 0, the message from 1.
        ConsolePrint(out, " (column %ld) is probably meant", near + 1);
        const std::string &column = header[static_cast<size_t>(near)];
        // Folding drops blanks, so " LastName" is a near miss at distance 0; the blank at its edge
        // points to the cause.
        if (!column.empty() && (column[0] == ' ' || column[column.size() - 1] == ' '))
            ConsolePuts(": no spaces after the commas", out);
    }
    ConsolePutc('\n', out);
}

void ReportListing(FILE *out, const ListingTally &tally, const std::vector<std::string> &header)
{
    if (tally.documents == 0)
        return;
    if (tally.listed == tally.documents) {
        if (tally.documents == 1)
            ConsolePuts("a name cache lists the one document\n", out);
        else
            ConsolePrint(out, "a name cache lists all %ld documents\n", tally.documents);
        return;
    }
    ConsolePrint(out,
                 "dirctl: warning: a name cache lists %ld of the %ld document%s; the others:\n",
                 tally.listed, tally.documents, tally.documents == 1 ? "" : "s");
    long others = 0;
    for (const auto &form : tally.otherForms)
        others += form.second;
    if (others > 0) {
        ConsolePrint(out, "  %ld %s a Form other than \"Person\" (case and spaces count):", others,
                     others == 1 ? "has" : "have");
        // The counts are negated so that an ascending sort puts the most frequent form first and
        // orders equal counts by form value: 5 "Group" and 2 "person" become -5 and -2. Printing
        // negates them back.
        std::vector<std::pair<long, std::string>> forms;
        for (const auto &form : tally.otherForms)
            forms.push_back({-form.second, form.first});
        std::sort(forms.begin(), forms.end());
        for (size_t i = 0; i < forms.size() && i < 5; i++) {
            ConsolePuts(i == 0 ? " " : ", ", out);
            PrintValue(out, forms[i].second);
            ConsolePrint(out, " (%ld)", -forms[i].first);
        }
        ConsolePuts(forms.size() > 5 ? ", ...\n" : "\n", out);
    }
    if (tally.noForm > 0)
        ConsolePrint(out, "  %ld %s no Form\n", tally.noForm, tally.noForm == 1 ? "has" : "have");
    MissingItem(out, tally.noFirstName, "FirstName", header);
    MissingItem(out, tally.noLastName, "LastName", header);
}
