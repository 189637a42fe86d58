/*
 * nnotes_admin.h - administration calls of libnnotes, beyond the directory
 * API of nnotes.h: creating databases, creating and deleting notes, reading
 * every item of a note, grouping many updates in one transaction, and the
 * servers and databases of the data directory.  dirctl is built on them; the
 * tools do not need them.
 *
 * Like the API, every call needs NotesInitExtended first, checks its handles
 * and arguments, and returns a Status; every call and the scan callback use
 * the API's calling convention (NNOTES_CALL) and are imported from the DLL
 * as the API is (NNOTES_API).
 *
 * Text: server and file names and the paths and locations the calls take
 * or give are in the caller's code page, as in the directory API (on Windows converted
 * from and to the process code page when that is not UTF-8); item names and
 * values (NnItemSet, NnItemGet, NnItemDelete, NnScanNotes) are UTF-8 on
 * every system, as the files dirctl reads and writes hold them.
 */
#ifndef NNOTES_ADMIN_H
#define NNOTES_ADMIN_H

#include "nnotes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A note as NnNoteGetInfo, NnScanNotes and NnScanChanges describe it. */
typedef struct NnNoteInfo {
    NoteId noteId; /* 0 for a note created but not yet stored */
    uint16_t noteClass;
    uint16_t flags; /* NN_NOTE_ bits */
    uint32_t itemCount;
    uint64_t sequence; /* the version; 0 before the first update */
    TimeStamp modified;
} NnNoteInfo;

/* NnNoteInfo.flags: the note was deleted at `modified` (NnScanChanges);
 * it comes without items. */
#define NN_NOTE_DELETED 0x0001

/* One item.  The pointers stay valid until the note is changed or closed
 * (NnItemGet) or until the scan callback returns (NnScanNotes). */
typedef struct NnItemInfo {
    const char *name; /* nameLength bytes, not terminated */
    const void *value;
    uint32_t valueLength;
    uint16_t nameLength;
    uint16_t type;   /* TYPE_ */
    uint8_t summary; /* 1: the item is part of the search summary */
} NnItemInfo;

/* Called once per note by NnScanNotes, in note-ID order; a non-zero status
 * stops the scan and is returned. */
typedef Status(NNOTES_CALL *NnScanProc)(void *param, const NnNoteInfo *note,
                                        const NnItemInfo *items, uint32_t count);

/* Creates directory database `file` ("names.nsf") on `server` ("" is the
 * local server), and the server, the data directory and its catalogue when
 * they do not exist yet.  ERR_DB_EXISTS when there is one already. */
NNOTES_API Status NNOTES_CALL NnCreateDatabase(const char *server, const char *file);

/* Brings a database made by an earlier version of the library to the
 * current layout, all or nothing (opening one gives ERR_DB_NEEDS_UPGRADE
 * until then).  *upgraded is 1 when it was changed, 0 when it was current. */
NNOTES_API Status NNOTES_CALL NnUpgradeDatabase(const char *server, const char *file,
                                                int *upgraded);

/* The path of the file that holds the database, for inspection with the
 * sqlite3 shell. */
NNOTES_API Status NNOTES_CALL NnDatabaseFile(const char *server, const char *file, char *buffer,
                                             uint32_t size);

/* Starts a transaction on `db` that takes in every following NSFNotesUpdate
 * and NnNoteDelete on it until NnBatchEnd, kept all or nothing; commit 0
 * discards them all.  It takes the database's write lock as it starts, so
 * other writers wait for NnBatchEnd and what the caller reads before its
 * first write is still so when it writes; ERR_DB_BUSY when another writer
 * held the lock longer than NNOTES_BUSY_TIMEOUT.
 *
 * An update or delete refused inside the batch (the note changed since it
 * was opened, missing or deleted, its summary too large, or no note ID
 * left) stores nothing and leaves the batch alive.  Any other failure of an
 * update or delete loses the batch, and so does any failed call after which
 * SQLite rolled the transaction back on its own: nothing of it is kept,
 * every later update and delete on `db` fails with that status until
 * NnBatchEnd, which returns it too.
 *
 * When the batch does not commit (discarded, lost, or its commit failed),
 * every note updated in it is back to the note ID, sequence and time it had
 * before its first update in the batch, its items as the caller left them
 * (a note first stored in the batch is new again), and a note opened on a
 * version the batch wrote can no longer be updated: ERR_NOTE_CONFLICT, even
 * with UPDATE_FORCE. */
NNOTES_API Status NNOTES_CALL NnBatchBegin(DbHandle db);
NNOTES_API Status NNOTES_CALL NnBatchEnd(DbHandle db, int commit);

/* A new, empty note of one NOTE_CLASS_ bit; NSFNotesUpdate stores it and
 * gives it its note ID. */
NNOTES_API Status NNOTES_CALL NnNoteCreate(DbHandle db, uint16_t noteClass, NoteHandle *note);

/* Deletes a note; its note ID is never used again. */
NNOTES_API Status NNOTES_CALL NnNoteDelete(DbHandle db, NoteId id);

NNOTES_API Status NNOTES_CALL NnNoteGetInfo(NoteHandle note, NnNoteInfo *info);

/* The index-th item (from 0) of an open note; ERR_ITEM_MISSING past the end. */
NNOTES_API Status NNOTES_CALL NnItemGet(NoteHandle note, uint32_t index, NnItemInfo *item);

/* Sets an item of any type, replacing every item of that name; the value is
 * encoded as nnotes.h describes for the type. */
NNOTES_API Status NNOTES_CALL NnItemSet(NoteHandle note, const char *itemName, uint16_t type,
                                        const void *value, uint32_t length, int summary);

/* Removes every item of that name; ERR_ITEM_MISSING when there is none. */
NNOTES_API Status NNOTES_CALL NnItemDelete(NoteHandle note, const char *itemName);

/* Every live note of the classes in the mask with all its items, summary or
 * not, in one snapshot. */
NNOTES_API Status NNOTES_CALL NnScanNotes(DbHandle db, uint16_t noteClassMask, NnScanProc callback,
                                          void *param);

/* What changed in `db` since a stamp, for a program that keeps a copy of
 * the directory elsewhere: like NnScanNotes, every note of the classes in
 * the mask stored after *since, with all its items, and also every one
 * deleted after it (NN_NOTE_DELETED, no items, `modified` the time of the
 * deletion), in note-ID order, all in one snapshot.  A null or zero since
 * gives every live note.  *until, when given, receives the stamp of the
 * snapshot: passed as the next call's since, it gives every note stored or
 * deleted after this call's snapshot, at least once.  A database with the
 * stamp index (every one made by this version; dirctl upgrade adds it to
 * older ones) reads only what changed, not the whole directory. */
NNOTES_API Status NNOTES_CALL NnScanChanges(DbHandle db, uint16_t noteClassMask,
                                            const TimeStamp *since, NnScanProc callback,
                                            void *param, TimeStamp *until);

/* How many notes NnScanChanges with the same arguments would give now,
 * into *count: read without their items, so much faster than the scan
 * itself, for a progress line's total (a note stored between this call and
 * the scan makes the scan's count differ by it). */
NNOTES_API Status NNOTES_CALL NnCountChanges(DbHandle db, uint16_t noteClassMask,
                                             const TimeStamp *since, uint32_t *count);

/* Waits up to timeoutMillis milliseconds for a commit that changes the
 * notes of `db`, from this process or any other, for a program that keeps
 * a copy of the directory elsewhere and would rather act on a change than
 * at an interval: NOERROR with *changed 1 when one came, 0 when the time
 * ran out.  The first call on a handle starts the watch: only commits
 * after it count.  Every call takes all the changes seen since the last,
 * a burst of commits counting once, so a call with timeoutMillis 0
 * forgets what came so far (before a scan that reads it all).  A failure,
 * such as the connection to the database server lost, ends the watch; the
 * next call starts it again.  ERR_UNSUPPORTED where no notice of a commit
 * can reach this client: a folder (watch the database's file instead,
 * NnDatabaseFile), and a server reached through a pooler that lends a
 * connection for one transaction and resets it after (PgBouncer in
 * transaction pooling, as docs/high-availability.md sets it up).  A caller
 * keeps an interval as well: a pooler that does not reset its connections
 * cannot be told apart, and its waits only run out.  Example:
 * NnWaitForChange(db, 30000, &changed). */
NNOTES_API Status NNOTES_CALL NnWaitForChange(DbHandle db, uint32_t timeoutMillis, int *changed);

/* When `db` was created.  Two databases of the same server and file name,
 * one made after the other was dropped, have different times, so a copy
 * kept elsewhere can tell which one it came from. */
NNOTES_API Status NNOTES_CALL NnDatabaseCreated(DbHandle db, TimeStamp *created);

/* Copies directory database `file` of `server` from the library's data
 * location into the data location `target` (a folder or a postgresql://
 * URI; a relative folder is taken from the current directory): every live
 * note with its note ID, class, sequence, time and items, and the note IDs
 * already used, so none is given out again.  The database is created there
 * when missing; one that exists must never have held a note
 * (ERR_DB_EXISTS otherwise).  All in one transaction of the target: a
 * failure copies nothing, and a database the copy creates is found there
 * only once the copy has committed.  *copied, when given, receives the
 * notes copied. */
NNOTES_API Status NNOTES_CALL NnCopyDatabase(const char *server, const char *file,
                                             const char *target, uint32_t *copied);

/* Called once per name by NnListServers and NnListDatabases, in name order
 * (ASCII case ignored); a non-zero status stops the listing and is returned. */
typedef Status(NNOTES_CALL *NnNameProc)(void *param, const char *name);

/* Every server of the data directory; "" is the local server.
 * ERR_NO_DIRECTORY when no database was ever created there (a data folder
 * without a catalogue, a PostgreSQL database without the tables); none
 * (and NOERROR) once the last database is dropped. */
NNOTES_API Status NNOTES_CALL NnListServers(NnNameProc callback, void *param);

/* The file names of the databases of `server`; ERR_UNKNOWN_SERVER when
 * there is no such server, ERR_NO_DIRECTORY when there is none at all yet. */
NNOTES_API Status NNOTES_CALL NnListDatabases(const char *server, NnNameProc callback, void *param);

/* Removes database `file` of `server`: its name from the catalogue, then its
 * file.  The server goes with its last database.  Programs that still have
 * the database open keep reading what they had, but what they store
 * afterwards is lost, so stop them first.  ERR_UNKNOWN_SERVER,
 * ERR_NO_SUCH_DATABASE, ERR_NO_DIRECTORY. */
NNOTES_API Status NNOTES_CALL NnDropDatabase(const char *server, const char *file);

/* Where the data directory in effect came from. */
#define NN_DATA_FROM_SETTING 1  /* NNOTES_DATA */
#define NN_DATA_FROM_XDG 2      /* $XDG_DATA_HOME/nnotes */
#define NN_DATA_FROM_HOME 3     /* ~/.local/share/nnotes */
#define NN_DATA_EMPTY_SETTING 4 /* NNOTES_DATA is set but empty: no folder (status 20) */

/* The data directory the library settled on at initialisation (an absolute
 * path, whether or not it exists, or a server location without its
 * password) and where it came from.  NnListServers, NnListDatabases and
 * NnDropDatabase give ERR_UNSUPPORTED for a PostgreSQL location. */
NNOTES_API Status NNOTES_CALL NnDataDirectoryInfo(char *buffer, uint32_t size, int *source);

/* The data location `location` as it may be shown, into `buffer` of `size`
 * bytes: a folder as it is, a server URI without any password it carries
 * (in its user part, or a query parameter libpq reads as one, its name
 * percent-decoded).  Whether the two differ tells whether the location holds
 * a password.  Needs no initialisation.  ERR_BAD_ARGUMENT when the result
 * does not fit. */
NNOTES_API Status NNOTES_CALL NnShownLocation(const char *location, char *buffer, uint32_t size);

/* What the library finds wrong with the data location `location` before it
 * reaches anything, into `buffer` of `size` bytes: for a server URI, the
 * first of libpq's options whose value there (or, where the URI gives none
 * and names no service, in the option's environment variable) libpq
 * refuses, named with the values libpq takes, and ERR_BAD_LOCATION with
 * the server flag, the status every call on that location gets; "" and
 * NOERROR when it finds nothing (the server may still refuse).  Needs no
 * initialisation.  ERR_BAD_ARGUMENT when the text does not fit. */
NNOTES_API Status NNOTES_CALL NnLocationProblem(const char *location, char *buffer, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
