/*
 * names - writes the name cache of one directory server.
 *
 *   names <server> <cache file>
 *
 * Opens names.nsf on the server, runs one search over its documents and
 * writes one line per person document into the cache file:
 *
 *   %12d %s CR LF     the note ID (signed, right-aligned), the full name
 *
 * The full name is FirstName, MiddleInitial and LastName joined by spaces,
 * trimmed, with line breaks turned into spaces and runs of spaces squeezed to
 * one.  Messages go to standard error; nothing goes to standard output.
 *
 * Exit codes: 0 success; 5 wrong arguments, a cache file that cannot be
 * opened or written; 2 the directory library cannot be initialised; otherwise
 * the error number of the failed directory call.  Windows keeps the whole
 * exit code; POSIX systems keep only its low 8 bits, so there a number above
 * 255 exits as 255 rather than as whatever its low bits happen to be.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "console.h"
#include "nnotes.h"
#include "os_file.h"
#include "texthelp.h"

/* One run of the tool.  The search callback reaches the cache file through
 * it, since the search hands the callback no parameter. */
struct RunContext {
    int32_t initialised;    /* NotesInitExtended succeeded: terminate at the end */
    DbHandle hDb;           /* the open directory database, 0 when none */
    FILE *cacheFile;        /* the cache file, null until it is opened */
    const char *cachePath;  /* the second argument itself */
    const char *serverName; /* the first argument itself */
    int32_t writeFailed;    /* a write or the close of the cache file failed */
};

static RunContext runContext;

/* Which documents count as person documents, by their "Form" value.  Ends at
 * the first row without a key. */
struct FormTableEntry {
    const char *key;
    const char *formName;
    int32_t enabled;
};

static const FormTableEntry FormTable[] = {
    {"person", "Person", 1},
    {nullptr, nullptr, 0},
};

enum {
    SUMMARY_VALUE_SIZE = 128,    /* bytes of one item value, terminator included */
    FULL_NAME_SIZE = 840,        /* bytes of the composed name buffer */
    EXIT_USAGE = 5,              /* bad arguments, or the cache file failed */
    EXIT_INIT = 2,               /* the directory library did not initialise */
    CACHE_BUFFER_SIZE = 1 << 16, /* bytes of the cache file's output buffer */
    NOTE_ID_WIDTH = 12,          /* characters of the right-aligned note ID */
};

/* The cache lines not yet written: they are put together here and go to
 * the file a buffer at a time, the stream itself unbuffered, so each line
 * costs a copy rather than a call into the C library. */
static char cacheBuffer[CACHE_BUFFER_SIZE];
static size_t cacheBuffered;

#ifndef _WIN32
enum { EXIT_MAX = 255 }; /* the largest exit status a POSIX parent is told */
#endif

/* The index of the first FormTable row whose formName is `form` exactly, or
 * -1. */
static int FindForm(const char *form)
{
    for (int i = 0; FormTable[i].key != nullptr; i++)
        if (strcmp(FormTable[i].formName, form) == 0)
            return i;
    return -1;
}

/* Leading spaces off, then trailing spaces, tabs, CRs and LFs. */
static void TrimValue(char *text)
{
    TrimRightBlanks(TrimLeftSpaces(text));
}

/* Turns every CR and LF of the `length` bytes at `text` into a space, so
 * that a line break inside an item cannot split a cache line. */
static void LineBreaksToSpaces(char *text, size_t length)
{
    char *end = text + length;
    for (char *p = text; (p = static_cast<char *>(memchr(p, '\n', end - p))) != nullptr;)
        *p++ = ' ';
    for (char *p = text; (p = static_cast<char *>(memchr(p, '\r', end - p))) != nullptr;)
        *p++ = ' ';
}

/* Whether `text` holds two adjacent spaces. */
static int HasDoubleSpace(const char *text)
{
    for (const char *p = text; (p = strchr(p, ' ')) != nullptr; p++)
        if (p[1] == ' ')
            return 1;
    return 0;
}

/* Copies `part` to `out` and returns the end of the copy.  The composed
 * name and the cache line are put together by hand rather than through the
 * formatted print: they are the same bytes, at a fraction of its cost, and a
 * large directory makes a million of each. */
static char *Append(char *out, const char *part)
{
    size_t n = strlen(part);
    memcpy(out, part, n);
    return out + n;
}

/* Composes "FIRST MIDDLE LAST" into `fullName`, which has room for
 * FULL_NAME_SIZE bytes; each part holds less than SUMMARY_VALUE_SIZE.
 * Returns the length of the name. */
static size_t ComposeFullName(char *fullName, const char *firstName, const char *middleInitial,
                              const char *lastName)
{
    char *end = Append(fullName, firstName);
    *end++ = ' ';
    end = Append(end, middleInitial);
    *end++ = ' ';
    end = Append(end, lastName);
    *end = '\0';
    return static_cast<size_t>(end - fullName);
}

/* Writes `noteId` as a signed 32-bit decimal, right-aligned in the 12
 * characters at `out`, as "%12d" does: 517 -> "         517". */
static void FormatNoteId(char *out, NoteId noteId)
{
    int32_t value = static_cast<int32_t>(noteId);
    /* The magnitude in unsigned arithmetic, so that INT32_MIN has one too. */
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    /* Two digits at a time: a million lines make a million numbers. */
    static const char pairs[] = "00010203040506070809101112131415161718192021222324"
                                "25262728293031323334353637383940414243444546474849"
                                "50515253545556575859606162636465666768697071727374"
                                "75767778798081828384858687888990919293949596979899";
    int at = NOTE_ID_WIDTH;
    while (magnitude >= 100) {
        const char *pair = pairs + 2 * (magnitude % 100);
        magnitude /= 100;
        out[--at] = pair[1];
        out[--at] = pair[0];
    }
    if (magnitude >= 10) {
        out[--at] = pairs[2 * magnitude + 1];
        out[--at] = pairs[2 * magnitude];
    } else {
        out[--at] = static_cast<char>('0' + magnitude);
    }
    if (value < 0)
        out[--at] = '-';
    while (at > 0)
        out[--at] = ' ';
}

/* Writes the buffered cache lines to the file.  After the first failed
 * write no further one is attempted, so the file holds what was written
 * before it. */
static void FlushCacheLines(void)
{
    if (cacheBuffered > 0 && !runContext.writeFailed &&
        fwrite(cacheBuffer, 1, cacheBuffered, runContext.cacheFile) != cacheBuffered)
        runContext.writeFailed = 1;
    cacheBuffered = 0;
}

/* Appends one cache line, "%12d %s" and CR LF, to the buffered lines. */
static void WriteCacheLine(NoteId noteId, const char *fullName)
{
    enum { LINE_SIZE = NOTE_ID_WIDTH + 1 + FULL_NAME_SIZE + 2 };
    if (runContext.writeFailed)
        return;
    if (CACHE_BUFFER_SIZE - cacheBuffered < LINE_SIZE)
        FlushCacheLines();
    char *line = cacheBuffer + cacheBuffered;
    FormatNoteId(line, noteId);
    line[NOTE_ID_WIDTH] = ' ';
    char *end = Append(line + NOTE_ID_WIDTH + 1, fullName);
    /* The file is opened in binary mode ("wb"), so each line ends in exactly
     * the CR LF written here, on every platform: a text-mode stream on
     * Windows would turn it into CR CR LF. */
    *end++ = '\r';
    *end++ = '\n';
    cacheBuffered += static_cast<size_t>(end - line);
}

/* Writes the line of one document if it is a person document with a first
 * and a last name; any other document is skipped without a word. */
static void WritePersonEntry(const ITEM_TABLE *summary, const SEARCH_MATCH *match)
{
    SEARCH_MATCH matchCopy;
    memcpy(&matchCopy, match, sizeof matchCopy);
    if ((matchCopy.matchFlags & SEARCH_MATCH_FOUND) == 0)
        return;

    char form[SUMMARY_VALUE_SIZE];
    form[0] = '\0';
    if (!ReadSummaryText(summary, "Form", form, SUMMARY_VALUE_SIZE))
        return;
    if (form[0] == '\0')
        return;
    int row = FindForm(form);
    if (row == -1 || FormTable[row].enabled == 0)
        return;

    char firstName[SUMMARY_VALUE_SIZE];
    if (!ReadSummaryText(summary, "FirstName", firstName, SUMMARY_VALUE_SIZE))
        return;
    TrimValue(firstName);
    char middleInitial[SUMMARY_VALUE_SIZE];
    if (!ReadSummaryText(summary, "MiddleInitial", middleInitial, SUMMARY_VALUE_SIZE))
        middleInitial[0] = '\0';
    TrimValue(middleInitial);
    char lastName[SUMMARY_VALUE_SIZE];
    if (!ReadSummaryText(summary, "LastName", lastName, SUMMARY_VALUE_SIZE))
        return;
    TrimValue(lastName);

    char fullName[FULL_NAME_SIZE];
    LineBreaksToSpaces(fullName, ComposeFullName(fullName, firstName, middleInitial, lastName));
    TrimValue(fullName);
    while (HasDoubleSpace(fullName))
        ReplaceAll(fullName, FULL_NAME_SIZE, "  ", " ");

    WriteCacheLine(matchCopy.noteId, fullName);
}

/* The search callback: called once per document from inside NSFSearch.
 * Works on its own copy of the summary buffer and always lets the search go
 * on. */
static Status NNOTES_CALL OnSearchMatch(void *, const SEARCH_MATCH *match,
                                        const ITEM_TABLE *summary)
{
    unsigned char *header = static_cast<unsigned char *>(malloc(sizeof(ITEM_TABLE)));
    if (header == nullptr)
        return NOERROR;
    memcpy(header, summary, sizeof(ITEM_TABLE));
    size_t length = static_cast<size_t>(header[0] | header[1] << 8);
    /* A buffer that claims to be shorter than its own header holds no item:
     * the document is skipped like one without a "Form", without handing
     * the lookups a block too small to read the length from. */
    void *summaryCopy = length >= sizeof(ITEM_TABLE) ? malloc(length) : nullptr;
    if (summaryCopy != nullptr) {
        memcpy(summaryCopy, summary, length);
        WritePersonEntry(static_cast<const ITEM_TABLE *>(summaryCopy), match);
        free(summaryCopy);
    }
    free(header);
    return NOERROR;
}

/* What a failed call leaves as the run's result: its error number, or the
 * whole Status when only the top two bits are set, so that such a failure
 * does not pass for success. */
static int ErrorNumber(Status status)
{
    int number = status & ERR_MASK;
    return number != 0 ? number : status;
}

/* Opens names.nsf on the server and runs the search that writes the cache.
 * Returns 0 on success, else the error number of the call that failed. */
static int SearchDirectory(void)
{
    char path[MAXPATH] = {};
    TimeStamp dataModified;
    TimeStamp nonDataModified;

    BuildNetPath("", runContext.serverName, "names.nsf", path);
    path[MAXPATH - 1] = '\0';
    Status status = NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, &runContext.hDb,
                                      &dataModified, &nonDataModified);
    if (status != NOERROR) {
        runContext.hDb = 0;
        ConsolePrint(stderr, "NSFDbOpenExtended rc %d: %s\n", status & 0xffff, ErrorText(status));
    } else {
        status = NSFSearch(runContext.hDb, 0, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, nullptr,
                           OnSearchMatch, nullptr, nullptr);
        if (status != NOERROR)
            ConsolePrint(stderr, "NSFSearch rc %d: %s\n", status & 0xffff, ErrorText(status));
    }
    if (runContext.hDb != 0) {
        CloseDatabase(runContext.hDb);
        runContext.hDb = 0;
    }
    return ErrorNumber(status);
}

int main(int argc, char **argv)
{
    memset(&runContext, 0, sizeof runContext);
    if (argc != 3) {
        ConsolePrint(stderr, "usage: names <directory server name> <output cache file name>\n");
        return EXIT_USAGE;
    }
    runContext.cachePath = argv[2];
    runContext.serverName = argv[1];

    /* Not a plain fopen: a link that another user planted in /tmp is not
     * followed, and a FIFO without a reader fails instead of blocking. */
    runContext.cacheFile = OsOpenOutput(runContext.cachePath);
    if (runContext.cacheFile == nullptr) {
        ConsolePrint(stderr, "Cannot open %s for writing\n", runContext.cachePath);
        return EXIT_USAGE;
    }
    /* The lines are buffered by WriteCacheLine, a large buffer at a time. */
    setvbuf(runContext.cacheFile, nullptr, _IONBF, 0);

    int result = EXIT_INIT;
    if (NotesInitExtended(argc, argv) == NOERROR) {
        runContext.initialised = 1;
        result = SearchDirectory();
    }

    if (runContext.initialised)
        NotesTerminate();
    if (runContext.cacheFile != nullptr) {
        FlushCacheLines();
        /* The buffer is flushed on its own first: not every C library's
         * fclose reports a failed last write. */
        if (fflush(runContext.cacheFile) != 0)
            runContext.writeFailed = 1;
        if (fclose(runContext.cacheFile) != 0)
            runContext.writeFailed = 1;
        runContext.cacheFile = nullptr;
    }
    if (runContext.writeFailed)
        ConsolePrint(stderr, "Cannot write %s\n", runContext.cachePath);
    if (result != 0)
        ConsolePrint(stderr, "Directory error %d, probably with server name %s\n", result,
                     runContext.serverName);
    else if (runContext.writeFailed)
        result = EXIT_USAGE;
#ifdef _WIN32
    return result;
#else
    return result > EXIT_MAX ? EXIT_MAX : result;
#endif
}
