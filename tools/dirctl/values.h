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

#endif
