/*
 * csv/csv.cpp - the CSV reader and field writer of dirctl.
 */
#include "csv/csv.h"

#include <string.h>

#include "values.h"

void CsvOpen(CsvReader *reader, FILE *file, const char *name, size_t valueLimit)
{
    reader->file = file;
    reader->name = name;
    reader->records = 0;
    reader->buffer.resize(1 << 20);
    reader->at = 0;
    reader->end = 0;
    reader->atEof = false;
    reader->readError = false;
    reader->line = 1;
    reader->recordLine = 1;
    reader->valueLimit = valueLimit;
    reader->recordLimit = CSV_RECORD_LIMIT;
    reader->fieldLimit = static_cast<size_t>(-1);
    // A UTF-8 byte order mark before the header is not part of the data.
    size_t n = fread(reader->buffer.data(), 1, reader->buffer.size(), file);
    reader->end = n;
    if (n < reader->buffer.size()) {
        reader->atEof = true;
        reader->readError = ferror(file) != 0;
    }
    if (n >= 3 && memcmp(reader->buffer.data(), "\xEF\xBB\xBF", 3) == 0)
        reader->at = 3;
    reader->notCsv = nullptr;
    // The text itself, behind the UTF-8 mark if there is one, so that the
    // same text is judged the same with or without the mark.
    const unsigned char *b = reader->buffer.data() + reader->at;
    n -= reader->at;
    // UTF-16 has a NUL in every ASCII character; text of ours has none so
    // early.
    if ((n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) ||
        (n >= 1 && b[0] == 0) || (n >= 2 && b[1] == 0))
        reader->notCsv = "the file is in UTF-16; save it as UTF-8 (iconv -f UTF-16 -t UTF-8)";
    else if (memchr(b, '\r', n) != nullptr && memchr(b, '\n', n) == nullptr)
        reader->notCsv = "its lines end in CR alone (an old Mac file); save it with LF or CR LF "
                         "line ends (tr '\\r' '\\n')";
}

/* The next byte, or -1 at the end of the input. */
static int Next(CsvReader *r)
{
    if (r->at == r->end) {
        if (r->atEof)
            return -1;
        size_t n = fread(r->buffer.data(), 1, r->buffer.size(), r->file);
        r->at = 0;
        r->end = n;
        if (n < r->buffer.size()) {
            r->atEof = true;
            r->readError = ferror(r->file) != 0;
        }
        if (n == 0)
            return -1;
    }
    return r->buffer[r->at++];
}

static int Peek(CsvReader *r)
{
    int c = Next(r);
    if (c >= 0)
        r->at--;
    return c;
}

/* Adds one byte to the field, within the limits.  A NUL is refused with
 * the line it is on: the directory's readers (list, a name cache) take a
 * value as text and would cut it there, as LDIF import refuses one too. */
static bool Append(CsvReader *r, CsvField *field, int c, size_t *recordBytes, char *error,
                   size_t errorSize)
{
    if (c == 0) {
        snprintf(error, errorSize, "line %ld: a field has a NUL byte, which values may not hold",
                 r->line);
        return false;
    }
    if (field->value.size() >= r->valueLimit) {
        snprintf(error, errorSize, "line %ld: a value is longer than %zu bytes", r->recordLine,
                 r->valueLimit);
        return false;
    }
    if (*recordBytes >= r->recordLimit) {
        snprintf(error, errorSize, "line %ld: the row is longer than %zu bytes", r->recordLine,
                 r->recordLimit);
        return false;
    }
    ++*recordBytes;
    field->value.push_back(static_cast<char>(c));
    if (c == '\n')
        r->line++;
    return true;
}

/* Checks that a field that started on line `line` is UTF-8; false with
 * the line of its first byte that is not, and how to convert the file. */
static bool CheckText(CsvReader *r, const CsvField &field, size_t number, long line, char *error,
                      size_t errorSize)
{
    const std::string &value = field.value;
    size_t at = Utf8Prefix(value.data(), value.size());
    if (at == value.size())
        return true;
    for (size_t i = 0; i < at; i++)
        line += value[i] == '\n';
    snprintf(error, errorSize, "line %ld: field %zu %s", line, number,
             NotUtf8(value.data(), value.size(), at, r->name).c_str());
    return false;
}

/* Refuses a header of one column that holds ';' or a tab: a file separated
 * by them reads as one column, and every row as one field. */
static bool CheckSeparator(const CsvField &only, char *error, size_t errorSize)
{
    const char *what = nullptr;
    if (only.value.find(';') != std::string::npos)
        what = "';' in it: the file looks ;-separated";
    else if (only.value.find('\t') != std::string::npos)
        what = "tabs in it: the file looks tab-separated";
    if (what == nullptr)
        return true;
    snprintf(error, errorSize,
             "the header is one column with %s, and dirctl reads comma-separated files only; "
             "save it with commas between the fields",
             what);
    return false;
}

int CsvRead(CsvReader *r, std::vector<CsvField> *fields, size_t *count, char *error,
            size_t errorSize)
{
    if (r->notCsv != nullptr) {
        snprintf(error, errorSize, "%s", r->notCsv);
        return -1;
    }
    for (;;) {
        *count = 0;
        r->recordLine = r->line;
        int c = Peek(r);
        if (c < 0) {
            if (r->readError) {
                snprintf(error, errorSize, "cannot read the input");
                return -1;
            }
            return 0;
        }
        bool endOfRecord = false;
        size_t recordBytes = 0;
        CsvField overflow; // the fields past fieldLimit, one after the other
        while (!endOfRecord) {
            if (*count < r->fieldLimit && *count == fields->size())
                fields->push_back(CsvField());
            CsvField *field = *count < r->fieldLimit ? &(*fields)[*count] : &overflow;
            ++*count;
            long fieldLine = r->line;
            field->value.clear();
            field->quoted = false;
            c = Next(r);
            if (c == '"') {
                field->quoted = true;
                for (;;) {
                    c = Next(r);
                    if (c < 0) {
                        snprintf(error, errorSize,
                                 "line %ld: a quoted field is not closed before the end",
                                 r->recordLine);
                        return -1;
                    }
                    if (c == '"') {
                        if (Peek(r) != '"')
                            break;
                        Next(r);
                    }
                    if (!Append(r, field, c, &recordBytes, error, errorSize))
                        return -1;
                }
                c = Next(r);
                if (c == '\r' && Peek(r) == '\n')
                    c = Next(r);
                if (c != ',' && c != '\n' && c >= 0) {
                    snprintf(error, errorSize,
                             "line %ld: a closing quote must be followed by a comma or the line "
                             "end",
                             r->line);
                    return -1;
                }
            } else {
                while (c >= 0 && c != ',' && c != '\n') {
                    if (c == '\r' && Peek(r) == '\n') {
                        c = Next(r);
                        break;
                    }
                    if (!Append(r, field, c, &recordBytes, error, errorSize))
                        return -1;
                    c = Next(r);
                }
            }
            if (!CheckText(r, *field, *count, fieldLine, error, errorSize))
                return -1;
            if (c == '\n') {
                r->line++;
                endOfRecord = true;
            } else if (c < 0) {
                endOfRecord = true;
            }
        }
        if (r->readError) {
            snprintf(error, errorSize, "cannot read the input");
            return -1;
        }
        // A blank line holds no record.
        if (*count == 1 && !fields->empty() && !(*fields)[0].quoted && (*fields)[0].value.empty())
            continue;
        if (r->records++ == 0 && *count == 1 && !fields->empty() &&
            !CheckSeparator((*fields)[0], error, errorSize))
            return -1;
        return 1;
    }
}

void CsvAppendField(std::string *out, const char *value, size_t length)
{
    // A value that begins with the bytes of a UTF-8 byte order mark is quoted:
    // at the start of a file the reader would take them for the mark.
    bool quote = length == 0 || (length >= 3 && memcmp(value, "\xEF\xBB\xBF", 3) == 0);
    for (size_t i = 0; i < length && !quote; i++)
        quote = value[i] == ',' || value[i] == '"' || value[i] == '\r' || value[i] == '\n';
    if (!quote) {
        out->append(value, length);
        return;
    }
    out->push_back('"');
    for (size_t i = 0; i < length; i++) {
        if (value[i] == '"')
            out->push_back('"');
        out->push_back(value[i]);
    }
    out->push_back('"');
}
