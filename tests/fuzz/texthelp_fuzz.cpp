// The text helpers against a model on std::string: a run of random edits on
// one text held in a heap block of exactly its capacity, so that any write
// or read past the block is caught by AddressSanitizer.  After each edit the
// text is terminated inside the block, equals the model, and the routine
// returned the pointer it was given; the trims also leave NULs in every byte
// they removed.  The values outside what the callers promise (positions past
// the end, a capacity too small) are tried as well and must take the safe
// way out that texthelp.h describes.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_input.h"
#include "texthelp.h"

extern "C" uint16_t LoadStatusText(uint16_t, Status, char *buffer, uint16_t size)
{
    // ErrorText is not fuzzed here; the helpers' file needs the symbol.
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}

namespace
{

bool InSet(char c, const std::string &set)
{
    return set.find(c) != std::string::npos;
}

std::string ModelTrimRight(std::string s, const std::string &set)
{
    while (!s.empty() && InSet(s.back(), set))
        s.pop_back();
    return s;
}

std::string ModelTrimLeft(const std::string &s, const std::string &set)
{
    size_t i = 0;
    while (i < s.size() && InSet(s[i], set))
        i++;
    return s.substr(i);
}

std::string ModelDelete(const std::string &s, int32_t count, int32_t position)
{
    if (count <= 0 || position < 0 || static_cast<size_t>(position) >= s.size())
        return s;
    size_t pos = static_cast<size_t>(position);
    if (static_cast<size_t>(count) > s.size() - pos)
        return s.substr(0, pos);
    return s.substr(0, pos) + s.substr(pos + static_cast<size_t>(count));
}

std::string ModelInsert(const std::string &s, int32_t capacity, const std::string &insert,
                        int32_t position)
{
    if (insert.empty() || capacity <= 0 ||
        s.size() + insert.size() + 1 > static_cast<size_t>(capacity))
        return s;
    size_t pos = position < 0 ? 0 : static_cast<size_t>(position);
    if (pos > s.size())
        pos = s.size();
    return s.substr(0, pos) + insert + s.substr(pos);
}

std::string ModelReplaceAll(std::string s, int32_t capacity, const std::string &find,
                            const std::string &replacement)
{
    if (find.empty())
        return s;
    size_t resume = 0;
    for (;;) {
        size_t p = s.find(find, resume);
        if (p == std::string::npos)
            return s;
        if (s.size() - find.size() + replacement.size() + 1 >
            static_cast<size_t>(capacity < 0 ? 0 : capacity))
            return s;
        s.replace(p, find.size(), replacement);
        resume = p + replacement.size();
    }
}

// The buffer under test and its model.
struct Subject {
    char *block;
    size_t capacity;
    std::string model;
};

void CheckText(const Subject &s)
{
    const void *nul = memchr(s.block, '\0', s.capacity);
    FUZZ_CHECK(nul != nullptr);
    FUZZ_CHECK(std::string(s.block) == s.model);
}

// After a trim: every byte from the new end up to the old one is NUL.
void CheckCleared(const Subject &s, size_t oldLength)
{
    for (size_t i = s.model.size(); i < oldLength; i++)
        FUZZ_CHECK(s.block[i] == '\0');
}

// A position or count: mostly inside the text, sometimes anywhere.
int32_t TakePosition(FuzzInput &in, size_t length)
{
    uint8_t kind = TakeByte(in);
    if (kind < 200)
        return static_cast<int32_t>(TakeBelow(in, static_cast<uint32_t>(length + 1)));
    return static_cast<int32_t>(static_cast<int16_t>(TakeU16(in)));
}

// The capacity handed to InsertText or ReplaceAll: the block's own size, or
// less (never more, which would be a broken promise with no safe way out).
int32_t TakeCapacity(FuzzInput &in, size_t capacity)
{
    if (TakeByte(in) < 192)
        return static_cast<int32_t>(capacity);
    return static_cast<int32_t>(TakeBelow(in, static_cast<uint32_t>(capacity + 1)));
}

void RunOne(Subject &s, FuzzInput &in)
{
    char *text = s.block;
    size_t before = s.model.size();
    switch (TakeByte(in) % 12) {
    case 0: {
        std::string set = AsCString(TakeString(in, 8));
        FUZZ_CHECK(TrimRightChars(text, set.c_str()) == text);
        s.model = ModelTrimRight(s.model, set);
        CheckText(s);
        CheckCleared(s, before);
        break;
    }
    case 1: {
        std::string set = AsCString(TakeString(in, 8));
        FUZZ_CHECK(TrimLeftChars(text, set.c_str()) == text);
        s.model = ModelTrimLeft(s.model, set);
        break;
    }
    case 2:
        FUZZ_CHECK(TrimRightBlanks(text) == text);
        s.model = ModelTrimRight(s.model, " \n\r\t");
        CheckText(s);
        CheckCleared(s, before);
        break;
    case 3:
        FUZZ_CHECK(TrimLeftSpaces(text) == text);
        s.model = ModelTrimLeft(s.model, " ");
        break;
    case 4:
        FUZZ_CHECK(LowerCaseText(text) == text);
        for (char &c : s.model)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 0x20);
        break;
    case 5: {
        char *copy = DuplicateText(text);
        FUZZ_CHECK(copy != nullptr && copy != text && std::string(copy) == s.model);
        free(copy);
        break;
    }
    case 6: {
        int32_t count = TakePosition(in, s.model.size());
        int32_t position = TakePosition(in, s.model.size());
        FUZZ_CHECK(DeleteChars(text, count, position) == text);
        s.model = ModelDelete(s.model, count, position);
        break;
    }
    case 7: {
        int32_t capacity = TakeCapacity(in, s.capacity);
        std::string insert = AsCString(TakeString(in, 24));
        int32_t position = TakePosition(in, s.model.size());
        FUZZ_CHECK(InsertText(text, capacity, insert.c_str(), position) == text);
        s.model = ModelInsert(s.model, capacity, insert, position);
        break;
    }
    case 8: {
        int32_t capacity = TakeCapacity(in, s.capacity);
        std::string find = AsCString(TakeString(in, 4));
        std::string replacement = AsCString(TakeString(in, 6));
        FUZZ_CHECK(ReplaceAll(text, capacity, find.c_str(), replacement.c_str()) == text);
        s.model = ModelReplaceAll(s.model, capacity, find, replacement);
        break;
    }
    case 9: {
        // The squeeze that names makes of a full name: ends with no two
        // spaces in a row.
        int guard = 0;
        while (strstr(text, "  ") != nullptr && guard++ < 1000)
            ReplaceAll(text, static_cast<int32_t>(s.capacity), "  ", " ");
        while (s.model.find("  ") != std::string::npos)
            s.model = ModelReplaceAll(s.model, static_cast<int32_t>(s.capacity), "  ", " ");
        FUZZ_CHECK(strstr(text, "  ") == nullptr);
        break;
    }
    case 10: {
        bool numeric = true; // the empty text is numeric
        for (char c : s.model)
            numeric = numeric && c >= '0' && c <= '9';
        FUZZ_CHECK(IsNumeric(text) == (numeric ? 1 : 0));
        break;
    }
    default:
        // The null pointers that texthelp.h promises to pass by.
        FUZZ_CHECK(TrimRightChars(nullptr, " ") == nullptr);
        FUZZ_CHECK(TrimLeftChars(text, nullptr) == text);
        FUZZ_CHECK(InsertText(text, static_cast<int32_t>(s.capacity), nullptr, 0) == text);
        FUZZ_CHECK(ReplaceAll(text, static_cast<int32_t>(s.capacity), "", "x") == text);
        FUZZ_CHECK(DuplicateText(nullptr) == nullptr);
        FUZZ_CHECK(IsNumeric(nullptr) == 0);
        break;
    }
    CheckText(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = MakeInput(data, size);
    size_t capacity = 1 + TakeBelow(in, 300);
    std::string initial = AsCString(TakeString(in, capacity - 1));
    Subject s = {static_cast<char *>(malloc(capacity)), capacity, initial};
    memset(s.block, 0x5a, capacity);
    memcpy(s.block, initial.c_str(), initial.size() + 1);
    for (int step = 0; step < 64 && !AtEnd(in); step++)
        RunOne(s, in);
    free(s.block);
    return 0;
}
