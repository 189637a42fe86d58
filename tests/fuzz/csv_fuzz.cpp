// dirctl's CSV reader on any input.  Read with the reader's own buffer and
// again with a read buffer of a few bytes (so that every record, quote and
// CR LF falls across refills somewhere), it must give the same records, the
// same line numbers and the same error.  What it read, written back with
// CsvAppendField, must read back as the same values, absent fields staying
// absent and empty ones empty, and writing that again gives the same bytes.
// No value it gives holds a NUL or is other than UTF-8: an input with
// such a field is refused.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "csv/csv.h"
#include "fuzz_input.h"
#include "values.h"

namespace
{

struct Record {
    std::vector<CsvField> fields;
    long line;
};

struct Parse {
    std::vector<Record> records;
    int end; // 0 the input ended, -1 an error
    std::string error;
};

// Reads `text` to its end.  bufferSize 0 keeps the reader's own buffer;
// otherwise the reader starts over, just behind what CsvOpen skipped (the
// byte order mark), with a buffer of that many bytes.
Parse ReadAll(const std::string &text, size_t bufferSize, size_t valueLimit)
{
    Parse p = {{}, 0, std::string()};
    FILE *f = text.empty() ? fopen("/dev/null", "rb")
                           : fmemopen(const_cast<char *>(text.data()), text.size(), "rb");
    FUZZ_CHECK(f != nullptr);
    // One reader for each kind of run, kept from input to input: the
    // reader's megabyte buffer is then not allocated anew each time.
    static CsvReader wholeReader, smallReader;
    CsvReader &reader = bufferSize > 0 ? smallReader : wholeReader;
    CsvOpen(&reader, f, "in.csv", valueLimit);
    if (bufferSize > 0) {
        FUZZ_CHECK(fseek(f, static_cast<long>(reader.at), SEEK_SET) == 0);
        reader.buffer.assign(bufferSize, 0);
        reader.at = 0;
        reader.end = 0;
        reader.atEof = false;
        reader.readError = false;
    }
    std::vector<CsvField> fields;
    size_t count = 0;
    char error[256];
    for (;;) {
        error[0] = '\0';
        int r = CsvRead(&reader, &fields, &count, error, sizeof error);
        if (r <= 0) {
            p.end = r;
            if (r < 0)
                p.error = error;
            break;
        }
        FUZZ_CHECK(count >= 1 && count <= fields.size());
        for (size_t i = 0; i < count; i++)
            FUZZ_CHECK(fields[i].value.find('\0') == std::string::npos &&
                       Utf8Prefix(fields[i].value.data(), fields[i].value.size()) ==
                           fields[i].value.size());
        p.records.push_back(Record{std::vector<CsvField>(fields.begin(), fields.begin() + count),
                                   reader.recordLine});
    }
    fclose(f);
    return p;
}

bool Absent(const CsvField &f)
{
    return !f.quoted && f.value.empty();
}

// The records as dirctl writes them: CR LF after each, an absent field as
// nothing at all.
std::string WriteBack(const std::vector<Record> &records)
{
    std::string out;
    for (const Record &r : records) {
        for (size_t i = 0; i < r.fields.size(); i++) {
            if (i > 0)
                out.push_back(',');
            if (!Absent(r.fields[i]))
                CsvAppendField(&out, r.fields[i].value.data(), r.fields[i].value.size());
        }
        out += "\r\n";
    }
    return out;
}

void CheckSame(const Parse &a, const Parse &b, bool exact)
{
    FUZZ_CHECK(a.end == b.end && a.error == b.error);
    FUZZ_CHECK(a.records.size() == b.records.size());
    for (size_t i = 0; i < a.records.size(); i++) {
        const Record &x = a.records[i], &y = b.records[i];
        FUZZ_CHECK(x.fields.size() == y.fields.size());
        if (exact)
            FUZZ_CHECK(x.line == y.line);
        for (size_t j = 0; j < x.fields.size(); j++) {
            FUZZ_CHECK(x.fields[j].value == y.fields[j].value);
            FUZZ_CHECK(Absent(x.fields[j]) == Absent(y.fields[j]));
            if (exact)
                FUZZ_CHECK(x.fields[j].quoted == y.fields[j].quoted);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = MakeInput(data, size);
    size_t bufferSize = 1 + TakeBelow(in, 16);
    size_t valueLimit = TakeByte(in) < 32 ? 1 + TakeBelow(in, 24) : 60000;
    std::string text = TakeRest(in);

    Parse whole = ReadAll(text, 0, valueLimit);
    CheckSame(whole, ReadAll(text, bufferSize, valueLimit), true);
    if (whole.end < 0)
        return 0;

    std::string written = WriteBack(whole.records);
    Parse again = ReadAll(written, 0, valueLimit);
    // The reader judges a file's encoding by its first bytes, which for a
    // file dirctl reads are item names (a UTF-16 mark there means another
    // encoding).  Records whose own first bytes look so, or that a
    // skipped blank line kept from starting so, are not a file dirctl
    // writes, and being told so is the reader's answer to them.
    if (again.end < 0 && again.records.empty() &&
        (again.error.rfind("the file is in UTF-16", 0) == 0 ||
         again.error.rfind("its lines end in CR alone", 0) == 0))
        return 0;
    CheckSame(whole, again, false);
    FUZZ_CHECK(WriteBack(again.records) == written);
    return 0;
}
