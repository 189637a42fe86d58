/*
 * summary.cpp - the summary buffer a search hands its callback: building it,
 * and ReadSummaryText, which reads an item back out of any buffer without
 * trusting what the buffer says about itself beyond its stated length.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/number.h"
#include "core/summary.h"
#include "core/values.h"
#include "os/os.h"

namespace nn
{

namespace
{

void Put16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

uint32_t Get16(const unsigned char *p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}

/* Whether one more item fits in a summary of `length` bytes and `items`
 * items: the item's 6-byte header, name and value within MAXSUMMARY, and
 * each count within its 16-bit word. */
bool ItemFits(uint32_t length, uint32_t items, size_t nameLength, size_t valueLength)
{
    return nameLength <= 0xffff && valueLength <= 0xffff && items < 0xffff &&
           6 + nameLength + valueLength <= MAXSUMMARY - length;
}

} // namespace

void SummaryBuilder::Add(const char *name, uint32_t nameLength, uint16_t type,
                         const unsigned char *value, uint32_t valueLength)
{
    if (overflow)
        return;
    if (!ItemFits(length, items, nameLength, valueLength)) {
        overflow = true;
        return;
    }
    uint32_t need = 6 + nameLength + valueLength;
    unsigned char *p = out + length;
    Put16(p, nameLength);
    Put16(p + 2, valueLength);
    Put16(p + 4, type);
    if (nameLength > 0)
        memcpy(p + 6, name, nameLength);
    if (valueLength > 0)
        memcpy(p + 6 + nameLength, value, valueLength);
    length += need;
    items++;
}

const ITEM_TABLE *SummaryBuilder::Finish()
{
    if (overflow) {
        length = 4;
        items = 0;
        Put16(out, 0);
        Put16(out + 2, 0);
        return nullptr;
    }
    Put16(out, length);
    Put16(out + 2, items);
    return reinterpret_cast<const ITEM_TABLE *>(out);
}

bool SummaryFailed(const ITEM_TABLE *summary)
{
    return summary != nullptr && summary->length == 0;
}

bool SummaryFits(const std::vector<Item> &items)
{
    uint32_t length = 4, count = 0;
    for (const Item &item : items) {
        if (!item.summary)
            continue;
        if (!ItemFits(length, count, item.name.size(), item.value.size()))
            return false;
        length += static_cast<uint32_t>(6 + item.name.size() + item.value.size());
        count++;
    }
    return true;
}

/* A text list with each entry converted for the caller; the list as it is
 * when it does not hold together (ReadSummaryText then gives the empty
 * text) or would not fit its 16-bit lengths. */
static std::string ListForCaller(const unsigned char *value, size_t length)
{
    std::string whole(reinterpret_cast<const char *>(value), length);
    size_t count = length >= 2 ? Get16(value) : 0;
    if (count == 0 || 2 + 2 * count > length)
        return whole;
    std::string lengths(2, '\0'), entries;
    Put16(reinterpret_cast<unsigned char *>(lengths.data()), static_cast<uint32_t>(count));
    size_t at = 2 + 2 * count;
    for (size_t i = 0; i < count; i++) {
        size_t entry = Get16(value + 2 + 2 * i);
        if (entry > length - at)
            return whole;
        std::string text = os::ToCaller(reinterpret_cast<const char *>(value + at), entry);
        if (text.size() > 0xffff)
            return whole;
        unsigned char word[2];
        Put16(word, static_cast<uint32_t>(text.size()));
        lengths.append(reinterpret_cast<const char *>(word), 2);
        entries += text;
        at += entry;
    }
    return lengths + entries;
}

bool SummaryForCaller(const ITEM_TABLE *summary, std::string *out)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(summary);
    size_t length = Get16(b), count = Get16(b + 2);
    out->resize(MAXSUMMARY);
    SummaryBuilder builder;
    builder.Start(reinterpret_cast<unsigned char *>(out->data()));
    size_t at = 4;
    for (size_t i = 0; i < count && at + 6 <= length; i++) {
        size_t nameLength = Get16(b + at), valueLength = Get16(b + at + 2);
        uint16_t type = static_cast<uint16_t>(Get16(b + at + 4));
        if (nameLength + valueLength > length - at - 6)
            break;
        const char *name = reinterpret_cast<const char *>(b + at + 6);
        const unsigned char *value = b + at + 6 + nameLength;
        std::string callerName = os::ToCaller(name, nameLength);
        std::string callerValue =
            type == TYPE_TEXT ? os::ToCaller(reinterpret_cast<const char *>(value), valueLength)
            : type == TYPE_TEXT_LIST
                ? ListForCaller(value, valueLength)
                : std::string(reinterpret_cast<const char *>(value), valueLength);
        builder.Add(callerName.data(), static_cast<uint32_t>(callerName.size()), type,
                    reinterpret_cast<const unsigned char *>(callerValue.data()),
                    static_cast<uint32_t>(callerValue.size()));
        at += 6 + nameLength + valueLength;
    }
    bool fits = builder.Finish() != nullptr;
    out->resize(builder.length);
    return fits;
}

} // namespace nn

using nn::Get16;

namespace
{

/* Copies the n bytes at `from` to `to`.  The values and item names a
 * lookup handles are a few bytes long: up to 16 of them go as two words
 * that overlap, a fraction of what a call to memcpy costs to start. */
void CopyBytes(char *to, const unsigned char *from, size_t n)
{
    if (n >= 8 && n <= 16) {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; i++)
            to[i] = static_cast<char>(from[i]);
    } else {
        memcpy(to, from, n);
    }
}

/* Whether the n bytes at `a` and at `b` are the same, in words as
 * CopyBytes copies them: "LastName" against the name of an item. */
bool SameBytes(const unsigned char *a, const char *b, size_t n)
{
    if (n >= 8 && n <= 16) {
        uint64_t a0, a1, b0, b1;
        memcpy(&a0, a, 8);
        memcpy(&a1, a + n - 8, 8);
        memcpy(&b0, b, 8);
        memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4 && n < 8) {
        uint32_t a0, a1, b0, b1;
        memcpy(&a0, a, 4);
        memcpy(&a1, a + n - 4, 4);
        memcpy(&b0, b, 4);
        memcpy(&b1, b + n - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    return memcmp(a, b, n) == 0;
}

/* Copies `length` bytes as terminated text, cut to size - 1 on a whole
 * character of the caller's code page. */
void CopyText(const unsigned char *value, size_t length, char *buffer, uint16_t size)
{
    size_t n = length < size ? length
                             : nn::os::CallerTextFits(reinterpret_cast<const char *>(value), length,
                                                      size - 1u);
    CopyBytes(buffer, value, n);
    buffer[n] = '\0';
}

void CopyValue(uint32_t type, const unsigned char *value, size_t length, char *buffer,
               uint16_t size)
{
    if (type == TYPE_NUMBER) {
        if (length != 8) {
            buffer[0] = '\0';
            return;
        }
        double number;
        memcpy(&number, value, 8);
        char text[64];
        int n = nn::FormatNumber(number, text, sizeof text);
        CopyText(reinterpret_cast<const unsigned char *>(text), n > 0 ? static_cast<size_t>(n) : 0,
                 buffer, size);
    } else if (type == TYPE_TEXT_LIST) {
        // The first entry; a list that does not hold together gives the empty text.
        size_t count = length >= 2 ? Get16(value) : 0;
        if (count == 0 || 2 + 2 * count > length) {
            buffer[0] = '\0';
            return;
        }
        size_t first = Get16(value + 2);
        size_t start = 2 + 2 * count;
        CopyText(value + start, first <= length - start ? first : 0, buffer, size);
    } else {
        CopyText(value, length, buffer, size);
    }
}

} // namespace

extern "C" int ReadSummaryText(const ITEM_TABLE *summary, const char *itemName, char *buffer,
                               uint16_t size)
{
    const bool write = buffer != nullptr && size > 0;
    if (write)
        buffer[0] = '\0';
    if (summary == nullptr || itemName == nullptr)
        return 0;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(summary);
    const size_t length = Get16(b);
    if (length < 4)
        return 0;
    const unsigned char *const end = b + length;
    const size_t wanted = strlen(itemName);
    const unsigned char *at = b + 4;
    /* Each item: its name's length, its value's length and its type, 16
     * bits each, then the name and the value.  An item that runs past the
     * end of the buffer ends the walk. */
    for (size_t count = Get16(b + 2); count > 0 && end - at >= 6; count--) {
        const size_t nameLength = Get16(at);
        const size_t valueLength = Get16(at + 2);
        const unsigned char *const name = at + 6;
        if (nameLength + valueLength > static_cast<size_t>(end - name))
            return 0;
        // Most lookups name the item as it is stored: the same bytes are
        // tried first, the comparison without regard to case only after.
        if (nameLength == wanted &&
            (SameBytes(name, itemName, wanted) ||
             nn::SameName(std::string_view(reinterpret_cast<const char *>(name), nameLength),
                          std::string_view(itemName, wanted)))) {
            if (write)
                CopyValue(Get16(at + 4), name + nameLength, valueLength, buffer, size);
            return 1;
        }
        at = name + nameLength + valueLength;
    }
    return 0;
}
