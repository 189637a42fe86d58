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

#endif
