// A test-only SQLite file layer (VFS) over the default one, which a test
// installs as the new default before the directory library opens anything:
// it then sees every file the library's SQLite opens (a program that uses it
// links the library's build over the shared libsqlite3.so,
// nnotes_shared_sqlite, and the library asks for the default VFS).
//
// Every call goes straight through to the default layer's file, except
// those a test replaces: it copies FileLayerPassThrough(), puts its own
// functions in the place of the calls it wants to see or to fail, and
// installs the result.  Its functions reach the default layer's file with
// LayerInner and the file's name (null for a temporary file) with
// LayerFileName.  For example, every read failing:
//
//   sqlite3_io_methods methods = FileLayerPassThrough();
//   methods.xRead = [](sqlite3_file *, void *, int, sqlite3_int64) { return SQLITE_IOERR_READ; };
//   FileLayerInstall("failing", methods);
//
// POSIX test programs only.
#ifndef SSODIR_TESTS_FILE_LAYER_H
#define SSODIR_TESTS_FILE_LAYER_H

#include <sqlite3.h>

// The methods that pass every call through, unchanged.
sqlite3_io_methods FileLayerPassThrough();

// Called after each file the layer opens, with the open's flags.
using FileOpened = void (*)(const char *name, int flags);

// Registers the layer, with `methods` for its files, as the default file
// layer; true when it is in place.  Installing again replaces the methods
// (and `opened`) of every file of the layer: it is meant to be done while
// the library has nothing open.  `name` must outlive the layer.
bool FileLayerInstall(const char *name, const sqlite3_io_methods &methods,
                      FileOpened opened = nullptr);

// Makes the default layer the default again.
void FileLayerRemove();

// The default layer's file behind one of the layer's files, and its name.
sqlite3_file *LayerInner(sqlite3_file *file);
const char *LayerFileName(sqlite3_file *file);

#endif
