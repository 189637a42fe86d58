/*
 * values.cpp - item names and values as dirctl compares and prints
 * them (values.h).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "nnotes.h"
#include "values.h"

bool SameName(const char *a, size_t aLength, const char *b, size_t bLength)
{
    if (aLength != bLength)
        return false;
    for (size_t i = 0; i < aLength; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

static uint32_t Get16(const unsigned char *p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}

static void AppendNumber(std::string *out, const unsigned char *value, uint32_t length)
{
    if (length != 8)
        return;
    double number;
    memcpy(&number, value, 8);
    char text[64];
    snprintf(text, sizeof text, "%.15g", number);
    if (strtod(text, nullptr) != number)
        snprintf(text, sizeof text, "%.17g", number);
    out->append(text);
}

void ValueText(uint16_t type, const void *data, uint32_t length, std::string *out)
{
    const unsigned char *value = static_cast<const unsigned char *>(data);
    out->clear();
    if (type == TYPE_NUMBER) {
        AppendNumber(out, value, length);
    } else if (type == TYPE_TEXT_LIST) {
        if (length < 2)
            return;
        uint32_t count = Get16(value);
        size_t at = 2 + 2 * static_cast<size_t>(count);
        for (uint32_t i = 0; i < count && at <= length; i++) {
            size_t entry = Get16(value + 2 + 2 * i);
            if (entry > length - at)
                break;
            if (i > 0)
                out->push_back('\n');
            out->append(reinterpret_cast<const char *>(value + at), entry);
            at += entry;
        }
    } else {
        out->append(reinterpret_cast<const char *>(value), length);
    }
}

std::string Counted(long count, const char *one, const char *many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

size_t Utf8Prefix(const char *text, size_t length)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < length) {
        unsigned char c = s[i];
        size_t more;
        unsigned char low = 0x80, high = 0xBF; // the second byte's range
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                low = 0xA0; // overlong below U+0800
            else if (c == 0xED)
                high = 0x9F; // the surrogates U+D800..DFFF
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                low = 0x90; // overlong below U+10000
            else if (c == 0xF4)
                high = 0x8F; // past U+10FFFF
        } else {
            return i;
        }
        if (more >= length - i) // cut short by the end
            return i;
        if (s[i + 1] < low || s[i + 1] > high)
            return i;
        for (size_t k = 2; k <= more; k++)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF)
                return i;
        i += more + 1;
    }
    return length;
}
