// ReadSummaryText on well-formed and hostile summary buffers, and the status
// texts.  Every buffer lives on the heap at exactly its stated length, so a
// read past it shows under the sanitizers.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "nnotes.h"

namespace
{

using Bytes = std::vector<unsigned char>;

// Appends the low 16 bits of v, low byte first: 300 (0x012C) becomes 2C 01. Bits above the
// sixteenth are dropped.
void Put16(Bytes *b, size_t v)
{
    b->push_back(static_cast<unsigned char>(v & 0xff));
    b->push_back(static_cast<unsigned char>((v >> 8) & 0xff));
}

// Lays an item out as name length, value length and type, 16 bits each, followed by the name and
// the value without terminators. "A" with value "1" takes 6 + 1 + 1 = 8 bytes. The buffer's header
// is left alone, so a test that builds its own buffer must set the length and count after the last
// item.
void AddItem(Bytes *b, const std::string &name, uint16_t type, const std::string &value)
{
    Put16(b, name.size());
    Put16(b, value.size());
    Put16(b, type);
    b->insert(b->end(), name.begin(), name.end());
    b->insert(b->end(), value.begin(), value.end());
}

// Header with the true length and count, then the items.
Bytes Summary(const std::vector<std::pair<std::string, std::string>> &items)
{
    // Room for the 16-bit total length and the 16-bit item count, which are filled in once the
    // items are there.
    Bytes b(4, 0);
    for (const auto &item : items)
        AddItem(&b, item.first, TYPE_TEXT, item.second);
    b[0] = static_cast<unsigned char>(b.size() & 0xff);
    b[1] = static_cast<unsigned char>(b.size() >> 8);
    // Just the low count byte is written and the high one stays 0, so this helper suits up to 255
    // items.
    b[2] = static_cast<unsigned char>(items.size());
    return b;
}

// The double's eight bytes in the machine's own order. The length is explicit because a value such
// as 42.0 has zero bytes that would end a C string early.
std::string Number(double d)
{
    return std::string(reinterpret_cast<const char *>(&d), 8);
}

struct Result {
    int present;
    std::string value;
};

// Reads from a heap copy holding exactly `bytes`.
Result Read(const Bytes &bytes, const char *name, uint16_t size = 128)
{
    // An empty input still gets one byte and skips the copy, as data() of an empty vector may be
    // null.
    unsigned char *copy = new unsigned char[bytes.size() > 0 ? bytes.size() : 1];
    if (!bytes.empty())
        memcpy(copy, bytes.data(), bytes.size());
    // Eight guard characters follow the bytes the reader is told about. With size 0 the guards are
    // the whole buffer, so a write of any length shows in the check below.
    std::vector<char> buffer(size + 8u, '#');
    int present =
        ReadSummaryText(reinterpret_cast<const ITEM_TABLE *>(copy), name, buffer.data(), size);
    delete[] copy;
    EXPECT_EQ(std::string(buffer.end() - 8, buffer.end()), std::string(8, '#'));
    // strnlen stops at size, so a result equal to size means that no terminator was written.
    size_t length = size == 0 ? 0 : strnlen(buffer.data(), size);
    EXPECT_TRUE(size == 0 || length < size) << "unterminated";
    return {present, size == 0 ? "" : std::string(buffer.data(), length)};
}

TEST(ReadSummaryText, FindsItemsByNameWithoutRegardToCase)
{
    Bytes s = Summary({{"Form", "Person"}, {"FirstName", "Ann"}, {"LastName", ""}});
    // "Last" is the beginning of a stored name and "FirstNameX" goes on after one; both must miss,
    // so a match has to cover the full name. LastName has an empty value and still counts as
    // present.
    const struct {
        const char *name;
        int present;
        const char *value;
    } cases[] = {
        {"Form", 1, "Person"}, {"FORM", 1, "Person"}, {"firstname", 1, "Ann"},
        {"LastName", 1, ""},   {"Last", 0, ""},       {"FirstNameX", 0, ""},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        Result r = Read(s, c.name);
        EXPECT_EQ(r.present, c.present) << c.name;
        EXPECT_EQ(r.value, c.value) << c.name;
    }
}

TEST(ReadSummaryText, ConvertsNumbersAndTextLists)
{
    Bytes s(4, 0);
    AddItem(&s, "Int", TYPE_NUMBER, Number(42));
    AddItem(&s, "Half", TYPE_NUMBER, Number(1.5));
    AddItem(&s, "Neg", TYPE_NUMBER, Number(-0.1));
    // Three bytes where a number takes eight: the item is reported as present, with empty text.
    AddItem(&s, "Short", TYPE_NUMBER, "abc");
    // Count 2, lengths 3 and 2, then the joined text: 2 + 4 + 5 = 11 bytes, of which the first
    // entry, "Ann", is expected back. The literal is in two pieces because in "\x00Ann" the A
    // would be read as one more hex digit.
    AddItem(&s, "List", TYPE_TEXT_LIST,
            std::string("\x02\x00\x03\x00\x02\x00"
                        "AnnBo",
                        11));
    AddItem(&s, "Empty", TYPE_TEXT_LIST, std::string("\x00\x00", 2));
    // Announces nine entries but holds a single length and no text.
    AddItem(&s, "Broken", TYPE_TEXT_LIST, std::string("\x09\x00\x03\x00", 4));
    // The one entry claims 0x50 = 80 bytes where two are left.
    AddItem(&s, "Over", TYPE_TEXT_LIST,
            std::string("\x01\x00\x50\x00"
                        "ab",
                        6));
    s[0] = static_cast<unsigned char>(s.size() & 0xff);
    s[1] = static_cast<unsigned char>(s.size() >> 8);
    // Must equal the number of AddItem calls above, or the last items would lie beyond the count.
    s[2] = 8;
    const struct {
        const char *name;
        const char *value;
    } cases[] = {{"Int", "42"},   {"Half", "1.5"}, {"Neg", "-0.1"}, {"Short", ""},
                 {"List", "Ann"}, {"Empty", ""},   {"Broken", ""},  {"Over", ""}};
    for (const auto &c : cases) {
        Result r = Read(s, c.name);
        EXPECT_EQ(r.present, 1) << c.name;
        EXPECT_EQ(r.value, c.value) << c.name;
    }
}

TEST(ReadSummaryText, CutsToTheBufferAndReportsPresenceWithoutOne)
{
    Bytes s = Summary({{"Name", "abcdefgh"}});
    // The size includes the terminator: 4 keeps three characters, 1 keeps none, and 9 is the exact
    // fit for eight.
    EXPECT_EQ(Read(s, "Name", 4).value, "abc");
    EXPECT_EQ(Read(s, "Name", 1).value, "");
    EXPECT_EQ(Read(s, "Name", 9).value, "abcdefgh");
    Result none = Read(s, "Name", 0);
    EXPECT_EQ(none.present, 1);
    EXPECT_EQ(ReadSummaryText(reinterpret_cast<const ITEM_TABLE *>(s.data()), "Name", nullptr, 50),
              1);
    EXPECT_EQ(ReadSummaryText(nullptr, "Name", nullptr, 0), 0);
    // Starts as "x", so the '\0' checked below must come from the call with the null name.
    char buffer[8] = "x";
    EXPECT_EQ(ReadSummaryText(reinterpret_cast<const ITEM_TABLE *>(s.data()), nullptr, buffer, 8),
              0);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(ReadSummaryText, NeverTrustsTheBufferBeyondItsStatedLength)
{
    // The buffer has 4 + 8 + 17 = 29 bytes, with item A at offset 4 and Target at 12. The edits
    // below depend on these offsets, and on the length fitting in b[0] alone.
    const Bytes good = Summary({{"A", "1"}, {"Target", "found"}});
    struct Case {
        const char *what;
        void (*edit)(Bytes &);
        int present;
    };
    const Case cases[] = {
        {"stated length 0",
         [](Bytes &b) {
             // The copy is two bytes long, so a reader that fetched the count before checking the
             // length would already run past it.
             b = {0, 0};
         },
         0},
        {"stated length 3",
         [](Bytes &b) {
             b = {3, 0, 1};
         },
         0},
        {"length cuts the last item",
         [](Bytes &b) {
             // With 28 bytes left, Target's header is whole but "found" lacks its last byte. The
             // item then counts as absent, not as a shorter value.
             b.resize(b.size() - 1);
             b[0] = static_cast<unsigned char>(b.size());
         },
         0},
        {"length cuts an item header",
         [](Bytes &b) {
             // Keeps the buffer header, the eight bytes of item A and two of the six header bytes
             // of Target.
             b.resize(4 + 8 + 2);
             b[0] = static_cast<unsigned char>(b.size());
         },
         0},
        {"value length runs past the end", [](Bytes &b) { b[4 + 2] = 0xff; }, 0},
        {"name length runs past the end", [](Bytes &b) { b[4] = 0xf0; }, 0},
        {"count stops before the target", [](Bytes &b) { b[2] = 1; }, 0},
        {"count of zero", [](Bytes &b) { b[2] = 0; }, 0},
        // A count larger than the items there: the items that are there count.
        {"huge item count", [](Bytes &b) { b[2] = b[3] = 0xff; }, 1},
    };
    for (const Case &c : cases) {
        Bytes b = good;
        // The two cases that run past the end change item A, not Target: a value length of 255 or
        // a name length of 240 leaves no way to tell where the next item starts.
        c.edit(b);
        Result r = Read(b, "Target");
        EXPECT_EQ(r.present, c.present) << c.what;
        EXPECT_EQ(r.value, c.present ? "found" : "") << c.what;
    }
}

TEST(LoadStatusText, EachKnownNumberHasItsOwnText)
{
    // Kept by hand: a status is covered by this test once it is added here.
    const Status known[] = {NOERROR,
                            ERR_NOT_INITIALISED,
                            ERR_BAD_ARGUMENT,
                            ERR_BAD_HANDLE,
                            ERR_NO_MEMORY,
                            ERR_TOO_MANY_HANDLES,
                            ERR_PATH_TOO_LONG,
                            ERR_UNSUPPORTED,
                            ERR_DATA_DIRECTORY,
                            ERR_UNKNOWN_SERVER,
                            ERR_NO_SUCH_DATABASE,
                            ERR_DB_UNREADABLE,
                            ERR_NOT_DIRECTORY,
                            ERR_DB_DAMAGED,
                            ERR_DB_EXISTS,
                            ERR_DB_BUSY,
                            ERR_IO,
                            ERR_DISK_FULL,
                            ERR_DB_READ_ONLY,
                            ERR_FOLDER_READ_ONLY,
                            ERR_NOTE_MISSING,
                            ERR_NOTE_DELETED,
                            ERR_NOTE_CONFLICT,
                            ERR_VALUE_TOO_LONG,
                            ERR_ITEM_MISSING,
                            ERR_BAD_ITEM_NAME,
                            ERR_SUMMARY_TOO_LARGE,
                            ERR_SERVER_UNREACHABLE,
                            ERR_SERVER_LOGIN,
                            ERR_CONNECTION_LOST,
                            ERR_SERVER_READ_ONLY,
                            ERR_SERVER_CANCELLED,
                            ERR_BAD_LOCATION,
                            ERR_NO_SERVER_DATABASE,
                            ERR_NO_DIRECTORY,
                            ERR_SERVER_NO_TLS,
                            ERR_POSTGRES_MISSING};
    std::set<std::string> texts;
    for (Status n : known) {
        char text[MAXSTATUSTEXT], flagged[MAXSTATUSTEXT];
        uint16_t length = LoadStatusText(0, n, text, sizeof text);
        EXPECT_EQ(length, strlen(text));
        EXPECT_GT(length, 5u) << n;
        EXPECT_EQ(std::string(text).find("Unknown status"), std::string::npos) << n;
        LoadStatusText(0, static_cast<Status>(n | STS_SERVER | STS_RETRY), flagged, sizeof flagged);
        EXPECT_STREQ(text, flagged) << "flags change the text of " << n;
        texts.insert(text);
    }
    // The set drops duplicates, so two statuses sharing one text would make it smaller than the
    // array.
    EXPECT_EQ(texts.size(), sizeof known / sizeof known[0]);
}

TEST(LoadStatusText, UnknownNumbersCutsAndEmptyBuffers)
{
    char text[64];
    EXPECT_EQ(LoadStatusText(0, 1234, text, sizeof text), strlen("Unknown status 1234"));
    EXPECT_STREQ(text, "Unknown status 1234");
    LoadStatusText(0, 1234 | STS_SERVER, text, sizeof text);
    EXPECT_STREQ(text, "Unknown status 1234");

    char small[8] = "#######";
    // Size 5 holds "The " and its terminator. The result, 4, leaves the terminator out, and the
    // '#' characters after it must survive.
    EXPECT_EQ(LoadStatusText(0, ERR_BAD_HANDLE, small, 5), 4);
    EXPECT_EQ(std::string(small, 7), std::string("The \0##", 7));
    EXPECT_EQ(LoadStatusText(0, ERR_BAD_HANDLE, small, 1), 0);
    EXPECT_EQ(small[0], '\0');
    // Put back so that the next call, with size 0, can be seen to write nothing, not even a
    // terminator.
    small[0] = '#';
    EXPECT_EQ(LoadStatusText(0, ERR_BAD_HANDLE, small, 0), 0);
    EXPECT_EQ(small[0], '#');
    EXPECT_EQ(LoadStatusText(0, ERR_BAD_HANDLE, nullptr, 100), 0);
}

} // namespace
