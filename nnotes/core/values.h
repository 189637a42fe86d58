/*
 * values.h - the checks on item names and values (values.cpp).
 */
#ifndef NNOTES_VALUES_H
#define NNOTES_VALUES_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace nn
{

/* Item names: 1..255 bytes, no NUL. */
bool ValidItemName(const char *name, size_t *length);

/* True when `value` is a well-formed value of `type`. */
bool ValidValue(uint16_t type, const unsigned char *value, size_t length);

bool SameName(std::string_view a, std::string_view b); /* ASCII case-insensitive */

} // namespace nn

#endif
