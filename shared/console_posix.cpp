/*
 * console_posix.cpp - console.h on POSIX systems, where a terminal takes
 * the UTF-8 bytes themselves: each call is the stdio call.
 */
#include "console.h"

#include <stdarg.h>

int ConsolePrint(FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vfprintf(stream, format, args);
    va_end(args);
    return n;
}

int ConsolePuts(const char *text, FILE *stream)
{
    return fputs(text, stream);
}

int ConsolePutc(int c, FILE *stream)
{
    return fputc(c, stream);
}

size_t ConsoleWrite(const void *data, size_t size, size_t count, FILE *stream)
{
    return fwrite(data, size, count, stream);
}
