/*
 * system/system.h - what dirctl asks of the system beyond the C and C++
 * standard libraries: binary standard streams, whether a stream is a
 * terminal, a scratch file, a look at a path, a stop asked by a signal,
 * the time in UTC, and how the
 * library's default data folder is named.  One file per platform stands
 * behind it: system/system_posix.cpp, system/system_win.cpp.
 *
 * Calls that fail report an errno value (ENOENT, EACCES, ...) on every
 * platform, so that the messages are made the same way.
 */
#ifndef DIRCTL_SYSTEM_H
#define DIRCTL_SYSTEM_H

#include <stdio.h>
#include <time.h>

#include <string>

/* Puts standard input and output into binary mode, so that CSV and the
 * other output pass byte for byte as on Linux (a Windows text stream would
 * turn LF into CR LF).  Standard error stays a text stream. */
void BinaryStandardStreams();

/* Whether someone types at standard input: a terminal (a console on
 * Windows, not the NUL device or a file). */
bool InputIsTerminal();

/* Whether standard error is a terminal that takes the progress line's
 * control sequences (CR, ESC [K): on Windows a console whose virtual
 * terminal mode could be switched on. */
bool ProgressTerminal();

/* A new empty file for the export's rows, open for reading and writing in
 * binary mode and removed when it is closed or the program ends; null on
 * failure.  On Windows it is made in the user's temporary folder. */
FILE *ScratchFile();

enum PathKind { PATH_MISSING, PATH_FOLDER, PATH_OTHER };

/* What is at `path`, following links: 0 and *kind (nothing there is 0 with
 * PATH_MISSING), or the errno of the look. */
int InspectPath(const char *path, PathKind *kind);

/* Whether this user may enter and list the folder `path` (`write` false) or
 * make files in it (`write` true): 0 or the errno.  On Windows the folder's
 * access list decides when a file is made, which no look ahead tells: 0. */
int FolderAccess(const char *path, bool write);

/* Opens the file `path` that holds a secret (a password) for reading,
 * without blocking on a FIFO that nobody writes: the stream, or null with
 * errno set (EISDIR for a folder).  *othersMayRead tells whether users other
 * than its owner may read a regular file (its mode grants the group or
 * others read permission on POSIX; never on Windows, whose access lists
 * decide).  A FIFO or a pipe (/dev/fd/N of a shell's <(...)) is read as it
 * comes, and one without a writer reads as empty. */
FILE *OpenSecretFile(const char *path, bool *othersMayRead);

/* Overwrites the command-line argument `argument` with `shown`, which is
 * no longer than it, and NULs after it, so that other users who read the
 * process's command line (/proc/PID/cmdline, ps) see `shown` from then on.
 * On Windows the command line is kept apart from the arguments and out of
 * other users' reach: nothing is done. */
void HideArgument(char *argument, const char *shown);

/* From now on SIGTERM and SIGINT (on Windows, Ctrl+C and Ctrl+Break) only
 * ask the program to stop, which StopSignalled tells: a long-running
 * command ends what it has in flight first. */
void WatchStopSignals();
bool StopSignalled();

/* A write to a connection the peer closed fails with EPIPE rather than
 * ending the program (SIGPIPE on POSIX; nothing to do on Windows). */
void IgnoreBrokenPipes();

/* `name` in the folder `folder`, with the platform's separator. */
std::string JoinPath(const std::string &folder, const char *name);

/* `seconds` since 1970 as a UTC calendar time; false when it has none. */
bool UtcTime(time_t seconds, struct tm *out);

/* How the library's data folder is named when NNOTES_DATA gives none, by
 * the source NnDataDirectoryInfo reports (NN_DATA_FROM_...). */
struct DataFolderTexts {
    const char *help;      /* the help text's sentence on the data folder */
    const char *whereXdg;  /* dirctl where, for NN_DATA_FROM_XDG */
    const char *whereHome; /* dirctl where, for NN_DATA_FROM_HOME */
    const char *fromXdg;   /* in a message, for NN_DATA_FROM_XDG */
    const char *fromHome;  /* in a message, for NN_DATA_FROM_HOME */
    const char *noneKnown; /* "no data folder: ..." when no folder can be named */
};
extern const DataFolderTexts dataFolderTexts;

#endif
