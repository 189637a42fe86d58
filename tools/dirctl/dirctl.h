/*
 * dirctl.h - what the files of dirctl share: exit codes, the message of a
 * failed library call, opening a database, and item names and values.
 */
#ifndef DIRCTL_H
#define DIRCTL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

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

/* Item names match without regard to ASCII case. */
bool SameName(const char *a, size_t aLength, const char *b, size_t bLength);

/* An item's value as plain text: text as it is, a number in decimal, a text
 * list's entries one per line. */
void ValueText(uint16_t type, const void *data, uint32_t length, std::string *out);

/* LDIF: import into a database, export of its documents to `path` (null:
 * standard output); `base` names persons that have no DN of their own, and
 * may be null.  Each initialises the library and opens the database itself.
 * dirctl_ldif_command.cpp does it with OpenLDAP's libldap; the Windows build has
 * none, and dirctl_ldif_win.cpp says so instead (EXIT_USAGE). */
int CommandImportLdif(const char *server, const char *file, const char *path, bool check);
int CommandExportLdif(const char *server, const char *file, const char *path, const char *base);

/* The catalogue commands (dirctl_catalogue.cpp). */
int CommandServers();
int CommandDatabases(const char *server);
int CommandDrop(const char *server, const char *file, bool yes);
int CommandWhere();

#endif
