/*
 * nnotes.h - the directory API that the tools call.
 *
 * Every operation here is exported with C linkage by libnnotes.so under
 * exactly these names and types; any library that exports the same symbols
 * can stand behind the tools.  Records are little-endian, laid out as the
 * static_asserts at the end say, the same on every platform.
 *
 * On Windows the library is nnotes.dll, which exports these operations by
 * ordinal only (nnotes/nnotes.def gives the numbers); the tools import them
 * by ordinal, so any DLL that exports the same ordinals can stand behind
 * them.  Every operation and the search callback use NNOTES_CALL, which is
 * __stdcall there, so a DLL built by another compiler from this header binds
 * correctly.  NNOTES_API marks the declarations as imported from the DLL;
 * the DLL's own sources define NNOTES_BUILDING_DLL before they include this
 * header, and export through the .def file alone.
 *
 * Text (names, paths, item names and values, the summary, the status texts)
 * is UTF-8, as the library stores it on every system.  On Windows a program
 * whose process code page is not UTF-8 (one without the manifest that sets
 * it, or on a Windows older than 10 version 1903) hands and gets text in
 * that code page: the library converts it at this boundary.
 */
#ifndef SSODIR_NNOTES_H
#define SSODIR_NNOTES_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define NNOTES_CALL __stdcall
#if defined(NNOTES_BUILDING_DLL)
#define NNOTES_API
#else
#define NNOTES_API __declspec(dllimport)
#endif
#else
#define NNOTES_CALL
#define NNOTES_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t Status;     /* 0 is success; low 14 bits: error number */
typedef uint32_t DbHandle;   /* 0: none */
typedef uint32_t NoteHandle; /* 0: none */
typedef uint32_t NoteId;     /* non-zero, below 2^31, never reused */

/* A point in time: microseconds since 1970-01-01 00:00 UTC; 0 means none. */
typedef struct TimeStamp {
    int64_t micros;
} TimeStamp;

/* What a search hands its callback about one note.  56 bytes. */
typedef struct SEARCH_MATCH {
    TimeStamp modified;     /* 0: when the note was last stored */
    uint64_t sequence;      /* 8: the note's version, grows with each update */
    NoteId noteId;          /* 16 */
    uint16_t noteClass;     /* 20: one NOTE_CLASS_ bit */
    uint16_t itemCount;     /* 22: items in the summary buffer */
    uint32_t summaryLength; /* 24: bytes of the summary buffer */
    uint8_t reserved1[22];  /* 28: zero */
    uint8_t matchFlags;     /* 50: SEARCH_MATCH_ bits */
    uint8_t reserved2[5];   /* 51: zero */
} SEARCH_MATCH;

/*
 * The summary buffer: this header, then `items` items packed one after the
 * other with no padding, each a SUMMARY_ITEM followed by its name bytes and
 * its value bytes.  `length` counts the whole buffer, header included, and is
 * at most 65,535.  Items may start at any byte: read them with memcpy.
 */
typedef struct ITEM_TABLE {
    uint16_t length;
    uint16_t items;
} ITEM_TABLE;

typedef struct SUMMARY_ITEM {
    uint16_t nameLength;  /* name bytes that follow, no terminator */
    uint16_t valueLength; /* value bytes that follow the name */
    uint16_t type;        /* TYPE_ */
} SUMMARY_ITEM;

/*
 * Item values by type:
 *   TYPE_TEXT       the bytes of the text, no terminator
 *   TYPE_TEXT_LIST  uint16 count, count uint16 lengths, then the entries' bytes
 *   TYPE_NUMBER     an IEEE 754 double, 8 bytes little-endian
 */
#define TYPE_NUMBER 0x0300
#define TYPE_TEXT 0x0500
#define TYPE_TEXT_LIST 0x0501

#define NOTE_CLASS_DOCUMENT 0x0001
#define NOTE_CLASS_INFO 0x0002
#define NOTE_CLASS_FORM 0x0004
#define NOTE_CLASS_VIEW 0x0008
#define NOTE_CLASS_ICON 0x0010
#define NOTE_CLASS_DESIGN 0x0020
#define NOTE_CLASS_ACL 0x0040
#define NOTE_CLASS_HELP_INDEX 0x0080
#define NOTE_CLASS_HELP 0x0100
#define NOTE_CLASS_FILTER 0x0200
#define NOTE_CLASS_FIELD 0x0400
#define NOTE_CLASS_REPLFORMULA 0x0800
#define NOTE_CLASS_PRIVATE 0x1000
#define NOTE_CLASS_ALL 0x7fff

#define SEARCH_SUMMARY 0x0002   /* hand the callback each note's summary */
#define SEARCH_MATCH_FOUND 0x01 /* matchFlags: the note matches the formula */

#define DBOPEN_SHARED 0x0200 /* open for use beside other processes (always so) */
#define UPDATE_FORCE 0x0001  /* store even when someone else changed the note */

#define MAXPATH 256        /* bytes of a network path, terminator included */
#define MAXSUMMARY 65535   /* bytes of a summary buffer at most */
#define MAXTEXTVALUE 60000 /* bytes of one item value at most */
#define MAXSTATUSTEXT 1024 /* a status text never needs more */

/*
 * Statuses.  The low 14 bits are the error number; LoadStatusText's text
 * depends on them alone.  The top two bits are flags: STS_SERVER marks an
 * error that the directory store reported, STS_RETRY one that may pass when
 * the call is made again.
 */
#define ERR_MASK 0x3fff
#define STS_SERVER 0x8000
#define STS_RETRY 0x4000

#define NOERROR 0
#define ERR_NOT_INITIALISED 1 /* the library has not been initialised */
#define ERR_BAD_HANDLE 3      /* closed, stale or never issued handle */
#define ERR_NO_MEMORY 4       /* not enough memory */
#define ERR_PATH_TOO_LONG 6   /* the network path does not fit in 256 bytes */
#define ERR_UNSUPPORTED 7     /* a formula, view or option we do not offer */
/* 2 and 5 are never used: names exits with them for failures of its own. */
#define ERR_BAD_ARGUMENT 8     /* an argument is missing or not valid */
#define ERR_TOO_MANY_HANDLES 9 /* the handle table is full, or no descriptor is left */
#define ERR_DATA_DIRECTORY 20  /* the data directory cannot be used */
#define ERR_UNKNOWN_SERVER 21  /* no such server */
#define ERR_NO_SUCH_DATABASE 22
#define ERR_DB_UNREADABLE 23 /* the database file cannot be read */
#define ERR_NOT_DIRECTORY 24 /* the file is not a directory database */
#define ERR_DB_DAMAGED 25
#define ERR_DB_EXISTS 26
#define ERR_DB_BUSY 27 /* locked by another process for too long */
#define ERR_IO 28      /* a read or write of the database failed */
#define ERR_DISK_FULL 29
#define ERR_DB_READ_ONLY 30
/* The folder of the database cannot be written, which even a reader needs. */
#define ERR_FOLDER_READ_ONLY 31
#define ERR_DB_NEEDS_UPGRADE 38 /* made by an earlier version: dirctl upgrade */
#define ERR_NOTE_MISSING 40     /* no note with that ID */
#define ERR_NOTE_DELETED 41
#define ERR_NOTE_CONFLICT 42  /* changed by someone else since it was opened */
#define ERR_VALUE_TOO_LONG 43 /* longer than MAXTEXTVALUE */
#define ERR_ITEM_MISSING 44
#define ERR_BAD_ITEM_NAME 45
#define ERR_SUMMARY_TOO_LARGE 46  /* the summary items do not fit in MAXSUMMARY */
#define ERR_SERVER_UNREACHABLE 50 /* the database server cannot be reached */
#define ERR_SERVER_LOGIN 51       /* the database server refused the login */
#define ERR_CONNECTION_LOST 52    /* the connection broke during the call */
#define ERR_SERVER_READ_ONLY 53   /* the database server only serves reads */
#define ERR_SERVER_CANCELLED 54   /* the database server cancelled the statement */
#define ERR_BAD_LOCATION 55       /* the data location is no URI the client can read */
#define ERR_NO_SERVER_DATABASE 56 /* the database server has no database of the location's name */
#define ERR_NO_DIRECTORY 57       /* the data location holds no directory yet */
#define ERR_SERVER_NO_TLS 58      /* TLS asked for, and the database client has none */
#define ERR_POSTGRES_MISSING 60   /* a server location, and no PostgreSQL module to serve it */

/* The search callback: a non-zero result stops the search and is returned. */
typedef Status(NNOTES_CALL *SearchProc)(void *param, const SEARCH_MATCH *match,
                                        const ITEM_TABLE *summary);

NNOTES_API Status NNOTES_CALL NotesInitExtended(int argc, char **argv);
NNOTES_API Status NNOTES_CALL NotesTerminate(void);

/* Writes the network path of `file` on `server` into `path` (MAXPATH bytes). */
NNOTES_API Status NNOTES_CALL BuildNetPath(const char *port, const char *server, const char *file,
                                           char *path);

NNOTES_API Status NNOTES_CALL NSFDbOpenExtended(const char *path, uint16_t options,
                                                uint32_t namesList, const TimeStamp *modifiedSince,
                                                DbHandle *db, TimeStamp *dataModified,
                                                TimeStamp *nonDataModified);
NNOTES_API Status NNOTES_CALL CloseDatabase(DbHandle db);

NNOTES_API Status NNOTES_CALL NSFSearch(DbHandle db, uint32_t formula, const char *viewTitle,
                                        uint16_t flags, uint16_t noteClassMask,
                                        const TimeStamp *since, SearchProc callback, void *param,
                                        TimeStamp *until);

/* Copies item `itemName` of `summary` into `buffer` as terminated text, cut
 * to size - 1 bytes (in a code page of two-byte characters, at the end of
 * the last whole character that fits).  Non-zero when the item is present. */
NNOTES_API int NNOTES_CALL ReadSummaryText(const ITEM_TABLE *summary, const char *itemName,
                                           char *buffer, uint16_t size);

NNOTES_API Status NNOTES_CALL NSFNoteOpen(DbHandle db, NoteId id, uint16_t flags, NoteHandle *note);
NNOTES_API Status NNOTES_CALL NSFItemSetText(NoteHandle note, const char *itemName,
                                             const char *text, uint32_t length);
NNOTES_API Status NNOTES_CALL NSFNotesUpdate(NoteHandle note, uint16_t flags);
NNOTES_API Status NNOTES_CALL CloseNote(NoteHandle note);

/* Writes the text of `errorNumber` into `buffer`; returns its length. */
NNOTES_API uint16_t NNOTES_CALL LoadStatusText(uint16_t module, Status errorNumber, char *buffer,
                                               uint16_t size);

#ifdef __cplusplus
}
#define NNOTES_LAYOUT_CHECK static_assert
#else
#define NNOTES_LAYOUT_CHECK _Static_assert
#endif

/* Every record that crosses the library's boundary, pinned field by field so
 * that a library and a tool built by different compilers, or for different
 * platforms, agree on it. */
NNOTES_LAYOUT_CHECK(sizeof(Status) == 2, "Status is 16 bits");
NNOTES_LAYOUT_CHECK(sizeof(DbHandle) == 4 && sizeof(NoteHandle) == 4, "handles are 32 bits");
NNOTES_LAYOUT_CHECK(sizeof(NoteId) == 4, "note IDs are 32 bits");
NNOTES_LAYOUT_CHECK(sizeof(TimeStamp) == 8, "TimeStamp is 8 bytes");
NNOTES_LAYOUT_CHECK(sizeof(SEARCH_MATCH) == 56, "SEARCH_MATCH is 56 bytes");
NNOTES_LAYOUT_CHECK(offsetof(SEARCH_MATCH, modified) == 0, "modified at 0");
NNOTES_LAYOUT_CHECK(offsetof(SEARCH_MATCH, sequence) == 8, "sequence at 8");
NNOTES_LAYOUT_CHECK(offsetof(SEARCH_MATCH, noteId) == 16, "note ID at 16");
NNOTES_LAYOUT_CHECK(offsetof(SEARCH_MATCH, noteClass) == 20, "note class at 20");
NNOTES_LAYOUT_CHECK(offsetof(SEARCH_MATCH, itemCount) == 22, "item count at 22");
NNOTES_LAYOUT_CHECK(offsetof(SEARCH_MATCH, summaryLength) == 24, "summary length at 24");
NNOTES_LAYOUT_CHECK(offsetof(SEARCH_MATCH, reserved1) == 28, "first reserved bytes at 28");
NNOTES_LAYOUT_CHECK(offsetof(SEARCH_MATCH, matchFlags) == 50, "match flags at 50");
NNOTES_LAYOUT_CHECK(offsetof(SEARCH_MATCH, reserved2) == 51, "second reserved bytes at 51");
NNOTES_LAYOUT_CHECK(sizeof(ITEM_TABLE) == 4, "ITEM_TABLE header is 4 bytes");
NNOTES_LAYOUT_CHECK(offsetof(ITEM_TABLE, length) == 0, "length at 0");
NNOTES_LAYOUT_CHECK(offsetof(ITEM_TABLE, items) == 2, "item count at 2");
NNOTES_LAYOUT_CHECK(sizeof(SUMMARY_ITEM) == 6, "SUMMARY_ITEM is 6 bytes");
NNOTES_LAYOUT_CHECK(offsetof(SUMMARY_ITEM, nameLength) == 0, "name length at 0");
NNOTES_LAYOUT_CHECK(offsetof(SUMMARY_ITEM, valueLength) == 2, "value length at 2");
NNOTES_LAYOUT_CHECK(offsetof(SUMMARY_ITEM, type) == 4, "type at 4");
#undef NNOTES_LAYOUT_CHECK

#endif
