/*
 * catalogue/catalogue.cpp - the commands of dirctl that work on the data
 * directory as a whole and on its databases as such: create, upgrade,
 * servers, databases, drop and where.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "catalogue/catalogue.h"
#include "console.h"
#include "nnotes_admin.h"
#include "status.h"
#include "system/system.h"
#include "values.h"

// The commands hand their work to the library, turn a failing status into an exit code through
// DirectoryError and otherwise return EXIT_OK. What a command was asked to list goes to standard
// output, while confirmations, notes and the question of drop go to standard error, so a listing
// can be piped. Lists arrive through callbacks, one name per call. CommandDrop alone opens a
// database itself, and it closes it again before it asks or removes.
int CommandCreate(const char *server, const char *file)
{
    Status status = NnCreateDatabase(server, file);
    if (status != NOERROR) {
        std::string what = std::string("cannot create ") + file + " on server \"" + server + "\"";
        return DirectoryError(what.c_str(), status, server, file);
    }
    char path[4096];
    // The path serves the message alone: when it cannot be had, the confirmation is left out and
    // the command still succeeds.
    if (NnDatabaseFile(server, file, path, sizeof path) == NOERROR)
        ConsolePrint(stderr, "created %s on server \"%s\" in %s\n", file, server, path);
    if (!SameName(file, strlen(file), "names.nsf", 9))
        ConsolePrint(stderr, "note: names and setsso always open names.nsf, not %s\n", file);
    return EXIT_OK;
}

int CommandUpgrade(const char *server, const char *file)
{
    int upgraded = 0;
    Status status = NnUpgradeDatabase(server, file, &upgraded);
    if (status != NOERROR) {
        std::string what = std::string("cannot upgrade ") + file + " on server \"" + server + "\"";
        return DirectoryError(what.c_str(), status);
    }
    // Both formats take the file and then the server, so one argument list fits either. An
    // up-to-date database is no failure.
    ConsolePrint(
        stderr, upgraded ? "upgraded %s on server \"%s\"\n" : "%s on server \"%s\" is up to date\n",
        file, server);
    return EXIT_OK;
}

/* Prints a server name on a line of its own; the local server's empty name
 * as "". */
static Status NNOTES_CALL PrintServer(void *, const char *name)
{
    ConsolePrint(stdout, "%s\n", name[0] == '\0' ? "\"\"" : name);
    return NOERROR;
}

static Status NNOTES_CALL PrintName(void *, const char *name)
{
    ConsolePrint(stdout, "%s\n", name);
    return NOERROR;
}

int CommandServers()
{
    Status status = NnListServers(PrintServer, nullptr);
    return status == NOERROR ? EXIT_OK : DirectoryError("cannot list the servers", status);
}

int CommandDatabases(const char *server)
{
    Status status = NnListDatabases(server, PrintName, nullptr);
    if (status != NOERROR) {
        std::string what = std::string("cannot list the databases of server \"") + server + "\"";
        return DirectoryError(what.c_str(), status, server);
    }
    return EXIT_OK;
}

// `param` must point to a long, as CommandDrop's `notes` does; the cast cannot check it.
static Status NNOTES_CALL CountNote(void *param, const SEARCH_MATCH *, const ITEM_TABLE *)
{
    ++*static_cast<long *>(param);
    return NOERROR;
}

/* Reads one answer from standard input; true for "y" or "yes". */
static bool Confirmed()
{
    // End of input counts as no. At most 15 characters are read, so a longer line matches nothing
    // and is a no too; "Yes" and "YES" are also refused.
    char answer[16];
    if (fgets(answer, sizeof answer, stdin) == nullptr)
        return false;
    answer[strcspn(answer, "\r\n")] = '\0';
    return strcmp(answer, "y") == 0 || strcmp(answer, "Y") == 0 || strcmp(answer, "yes") == 0;
}

// A refused or unanswerable question returns EXIT_USAGE with the database untouched; only `yes` or
// a confirmed answer reaches NnDropDatabase.
int CommandDrop(const char *server, const char *file, bool yes)
{
    // The database is opened first, so a wrong name fails before anyone is
    // asked, and the question can say what would go.
    DbHandle db = 0;
    int exitCode = EXIT_OK;
    if (!OpenDatabase(server, file, &db, &exitCode))
        return exitCode;
    long notes = 0;
    Status status =
        NSFSearch(db, 0, nullptr, 0, NOTE_CLASS_ALL, nullptr, CountNote, &notes, nullptr);
    // Closed before the status is looked at, so a failed count leaves no handle open, and none is
    // held while the user thinks.
    CloseDatabase(db);
    if (status != NOERROR)
        return DirectoryError("cannot count the notes", status);
    if (!yes) {
        // Without a terminal, piped input is never read as an answer.
        if (!InputIsTerminal()) {
            ConsolePrint(stderr,
                         "dirctl: drop removes %s on server \"%s\" with its %s for good; "
                         "give --yes to do it without a question\n",
                         file, server, Counted(notes, "note", "notes").c_str());
            return EXIT_USAGE;
        }
        ConsolePrint(stderr, "Remove %s on server \"%s\" with its %s for good? [y/N] ", file,
                     server, Counted(notes, "note", "notes").c_str());
        // The prompt ends without a newline, so it is flushed before the wait for input.
        fflush(stderr);
        if (!Confirmed()) {
            ConsolePrint(stderr, "dirctl: nothing was removed\n");
            return EXIT_USAGE;
        }
    }
    status = NnDropDatabase(server, file);
    if (status != NOERROR) {
        std::string what = std::string("cannot drop ") + file + " on server \"" + server + "\"";
        return DirectoryError(what.c_str(), status, server, file);
    }
    // The count dates from before the question, as the notes are gone by now.
    ConsolePrint(stderr, "dropped %s on server \"%s\" (%s)\n", file, server,
                 Counted(notes, "note", "notes").c_str());
    return EXIT_OK;
}

// Prints the location, where it came from and, unless it is an existing folder, a line on its
// state.
int CommandWhere()
{
    char path[4096];
    int source = 0;
    Status status = NnDataDirectoryInfo(path, sizeof path, &source);
    if (status != NOERROR)
        return DirectoryError("cannot tell the data folder", status);
    // An empty path with NOERROR means that no folder is in effect, for instance when NNOTES_DATA
    // is set but empty; `source` selects the explanation.
    if (path[0] == '\0') {
        ConsolePrint(stdout, "%s\n", NoFolderText(source));
        return EXIT_OK;
    }
    ConsolePrint(stdout, "%s\n", path);
    bool server = strstr(path, "://") != nullptr; // a PostgreSQL location
    if (source == NN_DATA_FROM_SETTING)
        ConsolePuts("from NNOTES_DATA\n", stdout);
    else if (source == NN_DATA_FROM_XDG)
        ConsolePrint(stdout, "%s\n", dataFolderTexts.whereXdg);
    else
        ConsolePrint(stdout, "%s\n", dataFolderTexts.whereHome);
    PathKind kind = PATH_MISSING;
    if (server)
        ConsolePuts("a database server\n", stdout);
    else if (InspectPath(path, &kind) != 0 || kind == PATH_MISSING)
        ConsolePuts("it does not exist yet: dirctl create makes it\n", stdout);
    else if (kind != PATH_FOLDER)
        ConsolePuts("it is not a folder\n", stdout);
    return EXIT_OK;
}
