/*
 * values.h - item names and values as dirctl shows and compares
 * them (values.cpp).
 */
#ifndef DIRCTL_VALUES_H
#define DIRCTL_VALUES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* Item names match without regard to ASCII case. */
bool SameName(const char *a, size_t aLength, const char *b, size_t bLength);

/* An item's value as plain text: text as it is, a number in decimal, a text
 * list's entries one per line. */
void ValueText(uint16_t type, const void *data, uint32_t length, std::string *out);

/* A count with its noun, the singular for one: Counted(1, "entry",
 * "entries") is "1 entry", Counted(3, ...) "3 entries". */
std::string Counted(long count, const char *one, const char *many);

/* How many bytes at the start of `text` are UTF-8: `length` when all of it
 * is, else the offset of the first byte that starts no character, starts
 * one cut short, or one in an overlong form, a surrogate or past U+10FFFF
 * ("Jos\xE9" gives 3). */
size_t Utf8Prefix(const char *text, size_t length);

/* Why `text`, UTF-8 up to `at` (Utf8Prefix), is refused, and how to
 * convert the file `path` ("-" is standard input) it came from:
 * "is not UTF-8 (byte 0xE9 after \"Jos\"); save the file as UTF-8 (from
 * Latin-1: iconv -f LATIN1 -t UTF-8 people.csv > people-utf8.csv; from
 * Windows-1252: -f CP1252)". */
std::string NotUtf8(const char *text, size_t length, size_t at, const char *path);

#endif
