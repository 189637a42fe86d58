/*
 * console_win.cpp - console.h on Windows.  Standard output and standard
 * error are looked at once, at their first use: when one is a console
 * (GetConsoleMode succeeds on its handle) its text is converted from UTF-8
 * and written with WriteConsoleW, so that "Genève" shows as such in code
 * page 850, 932 or 65001 alike.  Any other stream, and a standard stream
 * that is a file, a pipe or NUL, gets the bytes through the C library.
 *
 * Bytes that are not UTF-8 are taken in the process code page: a program
 * that runs in the ANSI code page (an older Windows, which ignores the
 * manifest's UTF-8) holds its arguments and the library's texts in it.
 */
#include "console.h"

#include <io.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

namespace
{

enum {
    CHUNK = 1024,      /* bytes converted and written at a time */
    FORMAT_ROOM = 1024 /* bytes of a formatted message kept on the stack */
};

/* Standard output (0) or standard error (1) as a console.  What is
 * pending has not been written yet: the bytes ConsolePutc gave since the
 * last line end (one write call a byte would make a long listing crawl on
 * a console), or the first bytes of a character still to come. */
struct ConsoleStream {
    bool known;          /* whether it has been looked at */
    HANDLE handle;       /* the console, null when it is none */
    char pending[CHUNK]; /* the bytes not written yet */
    size_t pendingCount; /* how many of them */
};

ConsoleStream streams[2];

void DrainAll();

/* The console that `stream` writes to, or null for a stream that writes to
 * anything else. */
ConsoleStream *ConsoleOf(FILE *stream)
{
    int fd = _fileno(stream);
    if (fd != 1 && fd != 2)
        return nullptr;
    ConsoleStream *s = &streams[fd - 1];
    if (!s->known) {
        s->known = true;
        HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
        DWORD mode = 0;
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode)) {
            s->handle = handle;
            atexit(DrainAll);
        }
    }
    return s->handle != nullptr ? s : nullptr;
}

/* How many bytes at the end of `text` start a UTF-8 character whose other
 * bytes have not come yet: "Gen\xC3" gives 1, "Gen\xC3\xA8" 0. */
size_t IncompleteTail(const char *text, size_t length)
{
    for (size_t back = 1; back <= 3 && back <= length; back++) {
        unsigned char c = static_cast<unsigned char>(text[length - back]);
        if ((c & 0xC0) == 0x80)
            continue;
        size_t need = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

/* Converts `length` bytes (whole characters) and writes them to the
 * console; false when the console refused them. */
bool WriteWide(HANDLE console, const char *text, int length)
{
    wchar_t wide[CHUNK + 4];
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, wide, CHUNK + 4);
    if (n == 0)
        n = MultiByteToWideChar(CP_ACP, 0, text, length, wide, CHUNK + 4);
    for (const wchar_t *at = wide; n > 0;) {
        DWORD written = 0;
        if (!WriteConsoleW(console, at, static_cast<DWORD>(n), &written, nullptr) || written == 0)
            return false;
        at += written;
        n -= static_cast<int>(written);
    }
    return true;
}

/* Writes what `s` holds to its console, but for a character whose last
 * bytes are still to come; false when the console refused it. */
bool Drain(ConsoleStream *s)
{
    size_t tail = IncompleteTail(s->pending, s->pendingCount);
    size_t whole = s->pendingCount - tail;
    bool written = whole == 0 || WriteWide(s->handle, s->pending, static_cast<int>(whole));
    memmove(s->pending, s->pending + whole, tail);
    s->pendingCount = tail;
    return written;
}

/* At the end of the program: what ConsolePutc left. */
void DrainAll()
{
    for (ConsoleStream &s : streams)
        if (s.handle != nullptr)
            Drain(&s);
}

/* Adds `length` bytes to what `s` holds, writing it whenever it fills, and
 * at the end when `now`; false when the console refused some of it. */
bool Put(ConsoleStream *s, const char *data, size_t length, bool now)
{
    bool written = true;
    while (length > 0) {
        size_t take = CHUNK - s->pendingCount;
        take = length < take ? length : take;
        memcpy(s->pending + s->pendingCount, data, take);
        s->pendingCount += take;
        data += take;
        length -= take;
        if (s->pendingCount == CHUNK)
            written = Drain(s) && written;
    }
    if (now)
        written = Drain(s) && written;
    return written;
}

/* Writes to the console when `stream` is one, at once when `now`: *written
 * is then whether it took the text.  False for any other stream. */
bool ToConsole(FILE *stream, const char *data, size_t length, bool now, bool *written)
{
    ConsoleStream *s = ConsoleOf(stream);
    if (s == nullptr)
        return false;
    // What went through the C library first goes out first, and what the
    // other stream holds before this stream's text.
    fflush(stream);
    ConsoleStream *other = &streams[s == &streams[0] ? 1 : 0];
    if (other->handle != nullptr && other->pendingCount > 0)
        Drain(other);
    *written = Put(s, data, length, now);
    return true;
}

} // namespace

int ConsolePrint(FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (ConsoleOf(stream) == nullptr) {
        int n = vfprintf(stream, format, args);
        va_end(args);
        return n;
    }
    char room[FORMAT_ROOM];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(room, sizeof room, format, args);
    va_end(args);
    char *text = room;
    if (n >= static_cast<int>(sizeof room)) {
        text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (text == nullptr)
            n = -1;
        else
            vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
    }
    va_end(again);
    bool written = false;
    if (n >= 0)
        ToConsole(stream, text, static_cast<size_t>(n), true, &written);
    if (text != room)
        free(text);
    return n >= 0 && written ? n : -1;
}

int ConsolePuts(const char *text, FILE *stream)
{
    bool written = false;
    if (!ToConsole(stream, text, strlen(text), true, &written))
        return fputs(text, stream);
    return written ? 0 : EOF;
}

int ConsolePutc(int c, FILE *stream)
{
    char one = static_cast<char>(c);
    bool written = false;
    if (!ToConsole(stream, &one, 1, c == '\n', &written))
        return fputc(c, stream);
    return written ? static_cast<unsigned char>(one) : EOF;
}

size_t ConsoleWrite(const void *data, size_t size, size_t count, FILE *stream)
{
    bool written = false;
    if (size == 0 || count == 0 ||
        !ToConsole(stream, static_cast<const char *>(data), size * count, true, &written))
        return fwrite(data, size, count, stream);
    return written ? count : 0;
}
