/*
 * console.h - every message and listing of the programs goes out through
 * these calls, each the stdio call of its name with the same arguments and
 * result: ConsolePrint(stderr, ...) for fprintf(stderr, ...), ConsolePuts
 * for fputs, ConsolePutc for fputc, ConsoleWrite for fwrite.
 *
 * The text is UTF-8.  On POSIX systems it is written as it is.  On Windows
 * a console shows text in its own code page (850, 932, ...), so where
 * standard output or standard error is a console the text is written there
 * as UTF-16 (WriteConsoleW), and shows as it reads whatever the console's
 * code page; a file or a pipe gets the bytes as they are.  One file per
 * platform stands behind it: console_posix.cpp, console_win.cpp.
 */
#ifndef SSODIR_CONSOLE_H
#define SSODIR_CONSOLE_H

#include <stddef.h>
#include <stdio.h>

/* fprintf: the number of bytes formatted, or a negative number when the
 * write failed. */
#if defined(__MINGW32__)
#define CONSOLE_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define CONSOLE_PRINTF_FORMAT printf
#endif
int ConsolePrint(FILE *stream, const char *format, ...)
    __attribute__((format(CONSOLE_PRINTF_FORMAT, 2, 3)));

/* fputs: non-negative, or EOF when the write failed. */
int ConsolePuts(const char *text, FILE *stream);

/* fputc: the byte written, or EOF.  A console is given the bytes when the
 * line ends, another of these calls writes or the program ends: a listing
 * made a byte at a time is not a write a byte, and a character of several
 * bytes reaches it whole. */
int ConsolePutc(int c, FILE *stream);

/* fwrite: the number of whole items written. */
size_t ConsoleWrite(const void *data, size_t size, size_t count, FILE *stream);

#endif
