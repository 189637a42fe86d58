/*
 * os.h - what the engine asks of the operating system beyond the C++
 * standard library: the user's data folder, files made private to the user,
 * a look at a file without blocking on it, the processors we may run on,
 * worker threads that leave signals to the program, and the loading of a
 * backend module.  One file per platform
 * stands behind it: os_posix.cpp, os_win.cpp.
 *
 * File calls report a failure as an errno value (EEXIST, ENOENT, EACCES,
 * EMFILE, ENOSPC, ...) on every platform, so that one mapping turns them
 * into statuses; ErrnoOf does the same for the system error that SQLite
 * reports (sqlite3_system_errno).
 *
 * Paths and settings are UTF-8 on every platform: on Windows the file calls
 * go through the system's wide-character calls, whatever the code page of
 * the process that loaded the library.
 */
#ifndef NNOTES_OS_H
#define NNOTES_OS_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <thread>

/* Windows' C runtime has no EDQUOT: ErrnoOf gives this value for a quota
 * that is used up. */
#if defined(_WIN32) && !defined(EDQUOT)
#define EDQUOT 1001
#endif

namespace nn::os
{

/* The value of the environment variable `name` as UTF-8, "" when it is not
 * set (on Windows read from the process's wide environment). */
std::string Setting(const char *name);

/* Whether the environment variable `name` is there at all, even set to the
 * empty text (`NNOTES_DATA=` tells apart from no NNOTES_DATA). */
bool SettingIsSet(const char *name);

/* Whether the program that calls the library hands it UTF-8: always on
 * Unix; on Windows when the process code page is UTF-8 (GetACP() 65001, as
 * the programs' manifest sets it).  Otherwise the directory API's text is
 * in that code page and is converted at the API's boundary. */
bool CallerUsesUtf8();

/* Text from the caller in UTF-8: converted from the process code page when
 * the caller does not use UTF-8, else the same bytes. */
std::string FromCaller(const char *text, size_t length);

/* UTF-8 text as the caller reads it: in the process code page when the
 * caller does not use UTF-8 (a letter that code page lacks becomes '?',
 * never a look-alike), else the same bytes. */
std::string ToCaller(const char *text, size_t length);

/* How many of the first `length` bytes of `text`, text as the caller reads
 * it, fit in `room` bytes without cutting a character in two: `room` (or
 * `length`, when less) but where the caller's code page has characters of
 * two bytes (932, 936, 949, 950) and the last one would be cut.  UTF-8 is
 * cut at the byte, as everywhere. */
size_t CallerTextFits(const char *text, size_t length, size_t room);

/* The data folder when NNOTES_DATA gives none: $XDG_DATA_HOME/nnotes (when
 * absolute), else ~/.local/share/nnotes (Unix); %LOCALAPPDATA%\nnotes
 * (Windows).  "" when there is no such folder to name. */
std::string DefaultDataDirectory();

/* Whether that default is the one under $XDG_DATA_HOME (never on Windows,
 * where the variable means nothing to the library). */
bool DefaultIsUnderXdg();

/* `path` made absolute against the working folder: as given when it is
 * already absolute (or empty), "" when the working folder cannot be had.
 * On Windows a path too long for the plain form comes back in the \\?\
 * form, which every file call takes at any length. */
std::string Absolute(const std::string &path);

/* `name` in `folder`, with the platform's separator between them. */
std::string Join(const std::string &folder, const std::string &name);

/* The folder that holds `path`, "" when it names no parent. */
std::string Parent(const std::string &path);

enum class Kind { Missing, Folder, File, Other };

/* What is at `path` (stat, following links): 0 and *kind, or the errno;
 * nothing there is 0 with Kind::Missing. */
int Inspect(const std::string &path, Kind *kind);

/* The size of the file at `path` in bytes, or -1. */
int64_t FileSize(const std::string &path);

/* Makes the folder `path`, reachable by this user only (0700 on Unix); 0 or
 * the errno (EEXIST when something is there). */
int MakeFolder(const std::string &path);

/* Creates `path` as a new empty file that only this user may open (0600 on
 * Unix), never one that is there already: 0 or the errno (EEXIST). */
int CreateNewFile(const std::string &path);

/* Whether `path`, a folder or file this user is about to make or write, can
 * be trusted: 0, or EACCES when the path, walked from its start with every
 * link followed, meets in a folder that anyone may write to and whose sticky
 * bit is set (/tmp) a link, a folder or a file that belongs neither to this
 * user nor to that folder's owner: what another user planted there to turn
 * our writes to a place of theirs or of their choosing.  This is Linux's
 * fs.protected_symlinks and fs.protected_regular, applied to every entry of
 * the path whatever those settings say; a part not there yet passes (the
 * caller checks again once it has made it).  Another errno when the walk
 * fails (ELOOP for too many links).  Always 0 on Windows, whose folders
 * have no such sharing. */
int CheckUnplanted(const std::string &path);

/* Opens `path` for reading without blocking (a FIFO would block a plain open
 * for ever) and reads up to `size` bytes from its start into `buffer`: 0
 * with *regular telling whether it is a regular file and *got the bytes read
 * (none when it is not one), or the errno of the open. */
int ReadStart(const std::string &path, void *buffer, size_t size, bool *regular, size_t *got);

/* Removes the file `path`; one that is not there is no failure. */
void RemoveFile(const std::string &path);

/* Makes the names made or removed in `folder` durable, so that a power cut
 * cannot take them back: 0 or the errno.  On Unix a file's own sync keeps
 * its data but not its name in the folder; Windows has no such call for a
 * folder, and this is 0 there. */
int SyncFolder(const std::string &folder);

/* The errno for a system error as SQLite reports it: the errno itself on
 * Unix, a Windows error code on Windows, where a file that another process
 * holds open without sharing it (a sharing or lock violation) is EBUSY: it
 * passes, as a lock does. */
int ErrnoOf(int systemError);

/* The processors this process may run on, at least 1. */
int UsableProcessors();

/* Starts body(arg) on *thread.  On Unix the thread starts with every signal
 * blocked, so that signals keep going to the threads of the program that
 * called us.  False when no thread can be started. */
bool StartWorker(std::thread *thread, void (*body)(void *), void *arg);

/* The file name of the library module `base` on this platform:
 * "libnnotes-postgres.so" (Unix), "nnotes-postgres.dll" (Windows) for
 * "nnotes-postgres". */
std::string ModuleFileName(const char *base);

/* The folder of the file this library was loaded from (found from one of its
 * own addresses, so that a moved install still finds what lies beside it);
 * "" when it cannot be told. */
std::string LibraryFolder();

/* Loads the module at `path` and finds its function `symbol`: null when the
 * file is missing, is not a regular file (a FIFO is never waited on), is not a module the system
 * can load (on Windows also when a DLL it links is in neither its folder nor the system's search
 * path), or has no such symbol.  A module once loaded stays for the life
 * of the process. */
using ModuleFunction = void (*)(void);
ModuleFunction LoadModuleFunction(const std::string &path, const char *symbol);

} // namespace nn::os

#endif
