/*
 * csv/csv.h - reading and writing the CSV files of dirctl (RFC 4180).
 *
 * Fields are separated by commas and records end with CR LF or LF.  A field
 * may be quoted; inside quotes it may hold commas, CR, LF and doubled quotes.
 * What tells an absent item from an empty one is the quoting: an unquoted
 * empty field is "absent", a quoted empty field ("") is the empty text.
 * Values are bytes and are passed on unchanged.
 */
#ifndef DIRCTL_CSV_H
#define DIRCTL_CSV_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

struct CsvField {
    std::string value;
    bool quoted;
};

struct CsvReader {
    FILE *file;
    std::vector<unsigned char> buffer;
    size_t at;
    size_t end;
    bool atEof;
    bool readError;
    long line;          /* the line the reader is on, from 1 */
    long recordLine;    /* the line the last record started on */
    size_t valueLimit;  /* a longer field is an error */
    size_t recordLimit; /* bytes of all the fields of one record at most */
    size_t fieldLimit;  /* fields kept of one record; the rest are counted only */
    const char *notCsv; /* why the input is no CSV dirctl reads, or null */
};

/* The bytes one record may hold in all (its values, without quotes and
 * separators), so that no input can make a row take more memory. */
enum { CSV_RECORD_LIMIT = 4 << 20 };

/* Starts reading `file`.  A file in UTF-16 (with or without its byte order
 * mark) or with lines that end in CR alone is recognised at once: CsvRead
 * then fails with a message that says so. */
void CsvOpen(CsvReader *reader, FILE *file, size_t valueLimit);

/* Reads the next record into fields[0..*count-1] (the vector only grows, so
 * its strings are reused).  Returns 1 for a record, 0 at the end of the
 * input, -1 on an error described in `error`.  Blank lines are skipped.
 * When the record has more than reader->fieldLimit fields, *count is still
 * their number, but only the first fieldLimit are in `fields`: the memory a
 * record takes is bounded by the limits, whatever the input. */
int CsvRead(CsvReader *reader, std::vector<CsvField> *fields, size_t *count, char *error,
            size_t errorSize);

/* Appends `value` to `out` as one CSV field, quoted when it must be: when it
 * is empty (the empty text, not an absent item) or holds a comma, a quote,
 * CR or LF. */
void CsvAppendField(std::string *out, const char *value, size_t length);

#endif
