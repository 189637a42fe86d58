// A fresh data directory per test, with the library initialised on it, and
// small helpers to make databases and notes.
#ifndef SSODIR_TESTS_ENGINE_FIXTURE_H
#define SSODIR_TESTS_ENGINE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "nnotes.h"
#include "nnotes_admin.h"
#include "runtool.h"

using Items = std::vector<std::pair<std::string, std::string>>;

// Removes a directory tree (the test's own data directory).
void RemoveTree(const std::string &path);

// Folds a closed database's log into its file and empties it, as an
// administrator does before copying the file alone.
void FoldLog(const std::string &path);

// The status as "0x8015" for failure messages.
std::string Hex(Status status);

class Engine : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the database and opens it.
    DbHandle Create(const char *server = "Alpha/Acme", const char *file = "names.nsf");
    // Opens by network path; the status of the open.
    Status Open(const char *server, const char *file, DbHandle *db);
    // Stores a new note with text items and returns its ID.
    NoteId Add(DbHandle db, const Items &items, uint16_t noteClass = NOTE_CLASS_DOCUMENT);
    // The text value of an item of a stored note, or "<absent>".
    std::string Value(DbHandle db, NoteId id, const char *item);
    // The SQLite file behind a database.
    std::string File(const char *server = "Alpha/Acme", const char *file = "names.nsf");

    std::string data;
};

// Starts `program` with `args` and NNOTES_DATA=`data`, and waits until it
// writes "ready" on its standard output.  Returns its pid, or -1 (the child
// then killed and reaped); *out, when given, receives the read end of its
// standard output, else that end is closed.
pid_t StartReadyChild(const char *program, const std::string &data,
                      const std::vector<std::string> &args, int *out = nullptr);

#endif
