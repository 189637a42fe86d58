/*
 * values.cpp - the checks on item names and values, and names compared
 * without regard to ASCII case (values.h).
 */
#include <string.h>

#include "core/values.h"
#include "nnotes.h"

namespace nn
{

// The scan stops at 256 bytes, so a longer or unterminated name is refused without reading
// further. Except for a null name, *length is written on refusal too: 0 for empty, 256 for too
// long.
bool ValidItemName(const char *name, size_t *length)
{
    if (name == nullptr)
        return false;
    size_t n = strnlen(name, 256);
    if (length != nullptr)
        *length = n;
    return n >= 1 && n <= 255;
}

bool ValidValue(uint16_t type, const unsigned char *value, size_t length)
{
    if (length > MAXTEXTVALUE)
        return false;
    switch (type) {
    case TYPE_TEXT:
        return true;
    case TYPE_NUMBER:
        return length == 8;
    case TYPE_TEXT_LIST: {
        if (length < 2)
            return false;
        size_t count = value[0] | static_cast<size_t>(value[1]) << 8;
        // The header must fit before the loop reads the length words.
        if (2 + 2 * count > length)
            return false;
        size_t total = 2 + 2 * count;
        for (size_t i = 0; i < count; i++)
            total += value[2 + 2 * i] | static_cast<size_t>(value[3 + 2 * i]) << 8;
        // Entries must fill the value exactly: "ab" and "c" give 2 + 4 + 3 = 9 bytes. A list of no
        // entries is just its 2-byte count.
        return total == length;
    }
    default:
        return false;
    }
}

static unsigned char Fold(char c)
{
    // Unsigned, so bytes above 127 compare exactly.
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

} // namespace nn
