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

/* `word` as one word of a shell command: as it is when it holds nothing
 * the shell reads otherwise, else in single quotes. */
static std::string ShellWord(const std::string &word)
{
    bool plain = !word.empty();
    for (unsigned char c : word)
        plain =
            plain && (c >= 0x80 || strchr("+,-./:=@_", c) != nullptr || (c >= '0' && c <= '9') ||
                      (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string NotUtf8(const char *text, size_t length, size_t at, const char *path)
{
    char byte[8];
    snprintf(byte, sizeof byte, "0x%02X", at < length ? static_cast<unsigned char>(text[at]) : 0);
    std::string what = std::string("is not UTF-8 (byte ") + byte;
    // Up to 20 bytes before it, from the start of a character, control
    // bytes as spaces.
    size_t from = at > 20 ? at - 20 : 0;
    while (from < at && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
        from++;
    if (at == 0) {
        what += " at its start";
    } else {
        what += " after \"";
        for (size_t i = from; i < at; i++)
            what.push_back(static_cast<unsigned char>(text[i]) < 0x20 ? ' ' : text[i]);
        what += "\"";
    }
    what += "); save the file as UTF-8 (from Latin-1: ";
    std::string name = path;
    if (name == "-") {
        what += "iconv -f LATIN1 -t UTF-8 before dirctl in the pipe";
    } else {
        size_t slash = name.find_last_of("/\\");
        size_t dot = name.find_last_of('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
            dot == (slash == std::string::npos ? 0 : slash + 1))
            dot = name.size();
        std::string converted = name.substr(0, dot) + "-utf8" + name.substr(dot);
        what += "iconv -f LATIN1 -t UTF-8 " + ShellWord(name) + " > " + ShellWord(converted);
    }
    return what + "; from Windows-1252: -f CP1252)";
}
