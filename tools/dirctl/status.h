/*
 * status.h - what the commands of dirctl share when a library call
 * fails: exit codes, the message of a failed call and what may help with
 * it, and opening a database (status.cpp).
 */
#ifndef DIRCTL_STATUS_H
#define DIRCTL_STATUS_H

#include "nnotes.h"

enum { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_DIRECTORY = 2, EXIT_FILE = 3 };

/* Prints the failed step with the full status and its text, and what may
 * help with it (ExplainStatus); returns EXIT_DIRECTORY. */
int DirectoryError(const char *what, Status status, const char *server = nullptr,
                   const char *file = nullptr);

/* After a failed call on `server` and `file` (either may be null): the
 * lines that say what the status text cannot, such as the data folder and
 * the system's reason, or the servers that do exist. */
void ExplainStatus(Status status, const char *server, const char *file);

/* The database `file` of `server`, opened; on failure the message is printed
 * and *exitCode set. */
bool OpenDatabase(const char *server, const char *file, DbHandle *db, int *exitCode);

/* The line for a data folder the library could not name (`source` is the
 * library's NN_DATA_FROM_... of it). */
const char *NoFolderText(int source);

#endif
