// Reads a fuzz input as a stream of small decisions: bytes, bounded numbers
// and byte strings.  Past the end every read gives zeros and empty strings,
// so any input, however short, decodes to some run.
#ifndef SSODIR_TESTS_FUZZ_INPUT_H
#define SSODIR_TESTS_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

struct FuzzInput {
    const uint8_t *data;
    size_t size;
    size_t at;
};

inline FuzzInput MakeInput(const uint8_t *data, size_t size)
{
    return FuzzInput{data, size, 0};
}

inline bool AtEnd(const FuzzInput &in)
{
    return in.at >= in.size;
}

inline uint8_t TakeByte(FuzzInput &in)
{
    return in.at < in.size ? in.data[in.at++] : 0;
}

inline uint16_t TakeU16(FuzzInput &in)
{
    uint16_t low = TakeByte(in);
    return static_cast<uint16_t>(low | TakeByte(in) << 8);
}

// A number from 0 to limit - 1 (limit at most 65536).
inline uint32_t TakeBelow(FuzzInput &in, uint32_t limit)
{
    uint32_t raw = limit <= 256 ? TakeByte(in) : TakeU16(in);
    return limit == 0 ? 0 : raw % limit;
}

// A string whose length is read first, bounded by maxLength.
inline std::string TakeString(FuzzInput &in, size_t maxLength)
{
    size_t length = TakeBelow(in, static_cast<uint32_t>(maxLength + 1));
    if (length > in.size - (in.at < in.size ? in.at : in.size))
        length = in.at < in.size ? in.size - in.at : 0;
    std::string s(reinterpret_cast<const char *>(in.data + in.at), length);
    in.at += length;
    return s;
}

// Everything not read yet.
inline std::string TakeRest(FuzzInput &in)
{
    if (in.at >= in.size)
        return std::string();
    std::string s(reinterpret_cast<const char *>(in.data + in.at), in.size - in.at);
    in.at = in.size;
    return s;
}

// The text a C routine sees in `raw`: its bytes up to the first NUL.
inline std::string AsCString(const std::string &raw)
{
    return raw.substr(0, raw.find('\0'));
}

// A broken property: says which, and aborts so that the fuzzer keeps the
// input that showed it.
[[noreturn]] inline void PropertyFailed(const char *what, const char *file, int line)
{
    fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    abort();
}

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            PropertyFailed(#condition, __FILE__, __LINE__);                                        \
    } while (0)

#endif
