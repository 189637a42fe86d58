// Summary buffers from anywhere: ReadSummaryText over blocks allocated at
// exactly their stated length, against a reference reader; and the whole
// names program over the same blocks, handed to it by a stand-in search,
// against a reference composition of the name-cache line.  Every line must
// be the 12-character note ID, a space, a name with no CR, LF, leading
// space, trailing blank or two spaces in a row, and CR LF.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_input.h"
#include "nnotes.h"

// Called once per input in this same process, with a server name and the cache path as its two
// arguments. Its directory calls land in the extern "C" functions further down.
int NamesMain(int argc, char **argv);

namespace
{

// Low byte first, built from single bytes so that p may have any alignment: 34 12 (hex) gives
// 0x1234. The caller must know that two bytes are there.
uint32_t Get16(const unsigned char *p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}

void Put16(std::string *s, uint32_t v)
{
    s->push_back(static_cast<char>(v & 0xff));
    s->push_back(static_cast<char>((v >> 8) & 0xff));
}

// One document as the stand-in search delivers it.
struct Document {
    SEARCH_MATCH match;
    // Reference reads the stated length before it can check anything, so even an empty summary
    // needs its four header bytes here.
    std::vector<unsigned char> block; // exactly the stated length (at least 4)
};

// Global because NSFSearch is reached through NamesMain, which has no parameter to pass the
// documents along. The target refills it for each input.
std::vector<Document> documents;

// What the reference reader finds.
struct Found {
    bool present;
    uint32_t type;
    std::string value; // the value's bytes (text, the first entry of a list)
    double number;     // TYPE_NUMBER of 8 bytes
    bool isNumber;
};

// Only ASCII letters fold; other bytes must match exactly. Comparing the lengths first keeps "Fo"
// from matching "Form", and a stored name with a NUL inside from matching at all.
bool SameAscii(const unsigned char *a, size_t length, const char *b)
{
    if (strlen(b) != length)
        return false;
    for (size_t i = 0; i < length; i++) {
        unsigned char x = a[i], y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// The summary layout of nnotes.h, read with no trust in any count or length.
Found Reference(const std::vector<unsigned char> &block, const char *name)
{
    Found f = {false, 0, std::string(), 0, false};
    const unsigned char *b = block.data();
    size_t length = Get16(b);
    if (length < 4)
        return f;
    size_t count = Get16(b + 2);
    size_t at = 4;
    for (size_t i = 0; i < count; i++) {
        // at never exceeds length, so this subtraction cannot wrap. The same holds below, where
        // the six header bytes are already known to fit.
        if (length - at < 6)
            return f;
        size_t nameLength = Get16(b + at), valueLength = Get16(b + at + 2);
        uint32_t type = Get16(b + at + 4);
        if (nameLength + valueLength > length - at - 6)
            return f;
        // Name and value directly follow their own 6-byte header. For "Form" = "Person" as the
        // first item, the header is at 4, the name at 10, the value at 14 and the next item at 20.
        const unsigned char *v = b + at + 6 + nameLength;
        if (SameAscii(b + at + 6, nameLength, name)) {
            f.present = true;
            f.type = type;
            if (type == TYPE_NUMBER) {
                if (valueLength == 8) {
                    memcpy(&f.number, v, 8);
                    f.isNumber = true;
                }
            } else if (type == TYPE_TEXT_LIST) {
                size_t entries = valueLength >= 2 ? Get16(v) : 0;
                // A list is an entry count, one 16-bit length per entry, then the texts. With one
                // entry "Person", valueLength is 10, start is 4 and first is 6, which just fits.
                // Checking the length table first keeps valueLength - start from wrapping.
                if (entries > 0 && 2 + 2 * entries <= valueLength) {
                    size_t first = Get16(v + 2), start = 2 + 2 * entries;
                    if (first <= valueLength - start)
                        f.value.assign(reinterpret_cast<const char *>(v + start), first);
                }
            } else {
                f.value.assign(reinterpret_cast<const char *>(v), valueLength);
            }
            return f;
        }
        at += 6 + nameLength + valueLength;
    }
    return f;
}

// ReadSummaryText with an output buffer of exactly `size` bytes.
void CheckRead(const Document &d, const char *name)
{
    const ITEM_TABLE *summary = reinterpret_cast<const ITEM_TABLE *>(d.block.data());
    Found want = Reference(d.block, name);
    // With no buffer the call only reports whether the item is there.
    FUZZ_CHECK(ReadSummaryText(summary, name, nullptr, 0) == (want.present ? 1 : 0));
    std::string full; // the text with room to spare
    // 128 must come first: that pass fills `full`, against which the number text at the other
    // sizes is compared.
    static const uint16_t sizes[] = {128, 1, 2, 7, 600};
    for (uint16_t size : sizes) {
        char *buffer = static_cast<char *>(malloc(size));
        // The filler holds no NUL, so a terminator found afterwards was written by
        // ReadSummaryText.
        memset(buffer, 0x5a, size);
        int present = ReadSummaryText(summary, name, buffer, size);
        FUZZ_CHECK(present == (want.present ? 1 : 0));
        const char *nul = static_cast<const char *>(memchr(buffer, '\0', size));
        FUZZ_CHECK(nul != nullptr);
        if (!want.present) {
            FUZZ_CHECK(buffer[0] == '\0');
        } else if (want.type == TYPE_NUMBER) {
            if (size == 128) {
                full = buffer;
                if (!want.isNumber)
                    FUZZ_CHECK(full.empty());
                else if (isnan(want.number))
                    FUZZ_CHECK(isnan(strtod(buffer, nullptr)));
                else
                    FUZZ_CHECK(strtod(buffer, nullptr) == want.number);
            } else {
                FUZZ_CHECK(std::string(buffer) == full.substr(0, size - 1u));
            }
        } else {
            // One byte is kept for the NUL: a 10-byte value in a 7-byte buffer leaves 6 bytes and
            // a NUL at index 6. memcmp is used because the value may itself hold NULs.
            size_t n = want.value.size() < size ? want.value.size() : size - 1u;
            FUZZ_CHECK(memcmp(buffer, want.value.data(), n) == 0 && buffer[n] == '\0');
        }
        free(buffer);
    }
}

// A value as names reads it: at most 127 bytes, up to its first NUL.
bool NamePart(const Document &d, const char *item, std::string *part)
{
    Found f = Reference(d.block, item);
    if (!f.present)
        return false;
    std::string text = f.value;
    // Number text comes from ReadSummaryText itself, since Reference yields only the double.
    // CheckRead has to vouch for that text separately.
    if (f.type == TYPE_NUMBER) {
        char buffer[128];
        ReadSummaryText(reinterpret_cast<const ITEM_TABLE *>(d.block.data()), item, buffer,
                        sizeof buffer);
        text = buffer;
    }
    text = text.substr(0, 127);
    *part = text.substr(0, text.find('\0'));
    return true;
}

// The two ends differ: only spaces go from the front, but tabs and line ends go from the back too.
// "\t Ann \r\n" becomes "\t Ann".
std::string Trimmed(std::string s)
{
    size_t start = s.find_first_not_of(' ');
    s = start == std::string::npos ? std::string() : s.substr(start);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    return s;
}

// The line names must write for a document, or "" for none.
std::string ExpectedLine(const Document &d)
{
    if ((d.match.matchFlags & SEARCH_MATCH_FOUND) == 0)
        return "";
    std::string form, first, middle, last;
    if (!NamePart(d, "Form", &form) || form != "Person")
        return "";
    // First and last name must be present but may be empty. The middle initial is optional:
    // without it "Ann" and "Lee" join as "Ann  Lee", and the squeeze below makes that "Ann Lee".
    if (!NamePart(d, "FirstName", &first) || !NamePart(d, "LastName", &last))
        return "";
    NamePart(d, "MiddleInitial", &middle);
    std::string name = Trimmed(first) + " " + Trimmed(middle) + " " + Trimmed(last);
    // Must precede the second trim and the squeeze, because a CR or LF turned into a space can
    // create a new leading space or a double one.
    for (char &c : name)
        if (c == '\r' || c == '\n')
            c = ' ';
    name = Trimmed(name);
    std::string squeezed;
    for (char c : name)
        if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' '))
            squeezed.push_back(c);
    char id[16];
    // Printed as signed, so 0xffffffff becomes -1 padded to 12 characters. The longest value,
    // -2147483648, has 11, so the column never widens.
    snprintf(id, sizeof id, "%12d", static_cast<int32_t>(d.match.noteId));
    return std::string(id) + " " + squeezed + "\r\n";
}

// The shape every cache line has, whatever the document held.
void CheckLineShape(const std::string &line)
{
    // 15 is the line with an empty name: 12 for the ID, 1 space and 2 for CR LF.
    FUZZ_CHECK(line.size() >= 15 && line.compare(line.size() - 2, 2, "\r\n") == 0);
    std::string id = line.substr(0, 12), name = line.substr(13, line.size() - 15);
    size_t digits = id.find_first_not_of(' ');
    FUZZ_CHECK(digits != std::string::npos && line[12] == ' ');
    for (size_t i = digits; i < 12; i++)
        FUZZ_CHECK((id[i] >= '0' && id[i] <= '9') || (i == digits && id[i] == '-'));
    FUZZ_CHECK(name.find('\r') == std::string::npos && name.find('\n') == std::string::npos);
    FUZZ_CHECK(name.find("  ") == std::string::npos);
    FUZZ_CHECK(name.empty() || (name.front() != ' ' && name.back() != ' ' && name.back() != '\t'));
}

// The names in other case must find the same items, and "Fo" must not match "Form". CheckRead asks
// for every one of these in each document.
const char *const itemNames[] = {"Form", "FirstName", "MiddleInitial", "LastName",
                                 "form", "LASTNAME",  "SSOName",       "Fo"};
// The 0 is a marker that BuiltSummary replaces with an arbitrary 16-bit type.
const uint16_t itemTypes[] = {TYPE_TEXT, TYPE_TEXT, TYPE_TEXT, TYPE_TEXT_LIST, TYPE_NUMBER, 0};

// A summary built from the input: well formed at first, then perhaps
// broken in its count, its length or an item's lengths.
std::string BuiltSummary(FuzzInput &in)
{
    std::string items;
    uint32_t count = TakeBelow(in, 7);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t which = TakeByte(in);
        std::string name = which < 224 ? std::string(itemNames[which % 8]) : TakeString(in, 12);
        uint16_t type = itemTypes[TakeByte(in) % 6];
        if (type == 0)
            type = TakeU16(in);
        std::string value;
        // Random text would hardly ever spell "Person", and without that value in Form no cache
        // line is expected.
        if (TakeByte(in) < 16)
            value = "Person";
        else
            value = TakeString(in, 160);
        // Mostly wraps the value as a proper one-entry list; otherwise the raw bytes carry the
        // list type, which tries malformed lists.
        if (type == TYPE_TEXT_LIST && TakeByte(in) < 200) {
            std::string list;
            Put16(&list, 1);
            Put16(&list, static_cast<uint32_t>(value.size()));
            value = list + value;
        }
        Put16(&items, static_cast<uint32_t>(name.size()));
        Put16(&items, static_cast<uint32_t>(value.size()));
        Put16(&items, type);
        items += name + value;
    }
    std::string summary;
    // The stated length counts its own 4-byte header: one item "Form" = "Person" gives 4 + 16 =
    // 20.
    Put16(&summary, static_cast<uint32_t>(4 + items.size()));
    Put16(&summary, count);
    summary += items;
    uint8_t damage = TakeByte(in);
    if (damage >= 240 && summary.size() > 4) {
        size_t at = TakeBelow(in, static_cast<uint32_t>(summary.size()));
        summary[at] = static_cast<char>(TakeByte(in));
    }
    return summary;
}

std::string cachePath;

void RemoveCache()
{
    unlink(cachePath.c_str());
}

std::string CachePath()
{
    std::string &path = cachePath;
    if (path.empty()) {
        // Registered once, on the first call. cachePath was constructed earlier, so it is
        // destroyed only after RemoveCache has run.
        atexit(RemoveCache);
        const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        // The process ID keeps targets running in parallel from overwriting each other's cache.
        path = std::string(dir) + "/summary_fuzz." + std::to_string(getpid()) + ".cache";
    }
    return path;
}

std::string ReadAll(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        s.append(chunk, n);
    fclose(f);
    return s;
}

} // namespace

// The directory calls that names makes, served from `documents`.
extern "C" {
Status NotesInitExtended(int, char **)
{
    return NOERROR;
}
Status NotesTerminate(void)
{
    return NOERROR;
}
Status BuildNetPath(const char *, const char *server, const char *file, char *path)
{
    snprintf(path, MAXPATH, "%s!!%s", server, file);
    return NOERROR;
}
Status NSFDbOpenExtended(const char *, uint16_t, uint32_t, const TimeStamp *, DbHandle *db,
                         TimeStamp *, TimeStamp *)
{
    *db = 1;
    return NOERROR;
}
Status CloseDatabase(DbHandle)
{
    return NOERROR;
}
Status NSFSearch(DbHandle, uint32_t, const char *, uint16_t, uint16_t, const TimeStamp *,
                 SearchProc callback, void *param, TimeStamp *)
{
    // Documents without the found flag are delivered too, so the callback has to skip them itself.
    // Delivery order is also the line order that the target expects.
    for (const Document &d : documents) {
        // The record too is a block of exactly its size.
        SEARCH_MATCH *match = static_cast<SEARCH_MATCH *>(malloc(sizeof(SEARCH_MATCH)));
        memcpy(match, &d.match, sizeof *match);
        Status status =
            callback(param, match, reinterpret_cast<const ITEM_TABLE *>(d.block.data()));
        // Freed as soon as the callback returns, so AddressSanitizer reports a later use of a kept
        // pointer.
        free(match);
        if (status != NOERROR)
            return status;
    }
    return NOERROR;
}
uint16_t LoadStatusText(uint16_t, Status, char *buffer, uint16_t size)
{
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = MakeInput(data, size);
    documents.clear();
    uint32_t count = 1 + TakeBelow(in, 4);
    for (uint32_t i = 0; i < count && !AtEnd(in); i++) {
        Document d;
        memset(&d.match, 0, sizeof d.match);
        d.match.matchFlags = TakeByte(in) < 240 ? SEARCH_MATCH_FOUND : TakeByte(in);
        d.match.noteId = TakeU16(in) | static_cast<uint32_t>(TakeU16(in)) << 16;
        std::string bytes;
        uint8_t kind = TakeByte(in) % 3;
        if (kind == 0) {
            bytes = BuiltSummary(in);
        } else {
            // Earlier documents get a smaller limit so that they leave input for the ones after
            // them.
            bytes = TakeString(in, i + 1 == count ? 4096 : 700);
            if (kind == 1 && bytes.size() >= 2) {
                bytes[0] = static_cast<char>(bytes.size() & 0xff);
                bytes[1] = static_cast<char>((bytes.size() >> 8) & 0xff);
            }
        }
        while (bytes.size() < 4)
            bytes.push_back('\0');
        size_t stated = Get16(reinterpret_cast<const unsigned char *>(bytes.data()));
        // Cuts or zero-pads the block to its stated length, even when damage changed that length.
        // A stated 3 still gives 4 bytes; 65535 gives a block of 65535.
        bytes.resize(stated < 4 ? 4 : stated, '\0');
        d.block.assign(bytes.begin(), bytes.end());
        documents.push_back(d);
    }

    // A name taken from the input can hit items whose names were random as well.
    std::string extra = AsCString(TakeString(in, 10));
    for (const Document &d : documents) {
        for (const char *name : itemNames)
            CheckRead(d, name);
        if (!extra.empty())
            CheckRead(d, extra.c_str());
    }

    std::string path = CachePath();
    char program[] = "names", server[] = "Alpha/Acme";
    std::string pathArg = path;
    char *argv[] = {program, server, pathArg.data(), nullptr};
    FUZZ_CHECK(NamesMain(3, argv) == 0);
    std::string cache = ReadAll(path), expected;
    for (const Document &d : documents)
        expected += ExpectedLine(d);
    for (size_t at = 0; at < cache.size();) {
        size_t end = cache.find("\r\n", at);
        FUZZ_CHECK(end != std::string::npos);
        // A name may hold a lone CR only if CR LF ends the line; names turns
        // every CR and LF into a space, so the first CR LF ends it.
        CheckLineShape(cache.substr(at, end + 2 - at));
        at = end + 2;
    }
    // Compares the whole file, so missing, extra or reordered lines fail even when each has a
    // valid shape.
    FUZZ_CHECK(cache == expected);
    return 0;
}
