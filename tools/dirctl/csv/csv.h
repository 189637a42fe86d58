/*
 * csv/csv.h - reading and writing the CSV files of dirctl (RFC 4180).
 *
 * Fields are separated by commas and records end with CR LF or LF.  A field
 * may be quoted; inside quotes it may hold commas, CR, LF and doubled quotes.
 * What tells an absent item from an empty one is the quoting: an unquoted
 * empty field is "absent", a quoted empty field ("") is the empty text.
 * Values are UTF-8 text, passed on unchanged; a file in another encoding,
 * or separated by ';' or tabs, is refused with what to do about it.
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
    const char *name;   /* the file as the user named it, for the messages */
    long records;       /* the records read; the first is the header */
};

/* The bytes one record may hold in all (its values, without quotes and
 * separators), so that no input can make a row take more memory. */
enum { CSV_RECORD_LIMIT = 4 << 20 };

/* Starts reading `file`, which the user named `name` ("-" for standard
 * input).  A file in UTF-16 (with or without its byte order mark) or with
 * lines that end in CR alone is recognised at once: CsvRead then fails with
 * a message that says so.  So it fails, when it comes to them, on a field
 * that is not UTF-8 (with its line and how to convert the file), and on a
 * header of one column with ';' or a tab in it (a file with another
 * separator). */
void CsvOpen(CsvReader *reader, FILE *file, const char *name, size_t valueLimit);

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
