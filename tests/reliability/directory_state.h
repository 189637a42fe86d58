// What the reliability tests compare: every live note of a database with
// all its items, read through the library; the integrity check of SQLite on
// a file; and the directories the tests build.
#ifndef SSODIR_TESTS_DIRECTORY_STATE_H
#define SSODIR_TESTS_DIRECTORY_STATE_H

#include <map>
#include <string>
#include <vector>

#include "nnotes.h"
#include "nnotes_admin.h"

// A note's items, name -> type and value bytes, in item order.
using NoteItems = std::vector<std::pair<std::string, std::string>>;
using DirectoryState = std::map<NoteId, NoteItems>;

// Opens `file` on `server` through BuildNetPath and NSFDbOpenExtended.
Status OpenDirectory(const char *server, const char *file, DbHandle *db);

// Every live note of every class; the scan's status, or the open's.
Status ReadState(DbHandle db, DirectoryState *state);
Status ReadState(const char *server, const char *file, DirectoryState *state);

// "ok", or what PRAGMA integrity_check said, or why the file would not
// open.  Uses SQLite's own unix VFS, whatever the default is.
std::string IntegrityCheck(const std::string &path);

// Text items as the setsso and names tests use them.
using TextItems = std::vector<std::pair<std::string, std::string>>;

// Sets text items on an open note; the first failing status.
Status SetTextItems(NoteHandle note, const TextItems &items);

// The items of the n-th generated person (n from 1).
TextItems GeneratedPerson(long n, const std::string &tag);

// A CSV of persons first .. first + count - 1 for dirctl import.
std::string PersonsCsv(long first, long count, const std::string &tag);

// A short description of where two states differ, "" when they do not.
std::string Difference(const DirectoryState &want, const DirectoryState &got);

#endif
