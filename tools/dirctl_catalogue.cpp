/*
 * dirctl_catalogue.cpp - the commands of dirctl that work on the data
 * directory as a whole: servers, databases, drop and where.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dirctl.h"
#include "nnotes_admin.h"

/* Prints a server name on a line of its own; the local server's empty name
 * as "". */
static Status PrintServer(void *, const char *name)
{
    puts(name[0] == '\0' ? "\"\"" : name);
    return NOERROR;
}

static Status PrintName(void *, const char *name)
{
    puts(name);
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

// Called by NSFSearch for each match; param points to the long that CommandDrop later shows as the
// number of notes.
static Status CountNote(void *param, const SEARCH_MATCH *, const ITEM_TABLE *)
{
    ++*static_cast<long *>(param);
    return NOERROR;
}

/* Reads one answer from standard input; true for "y" or "yes". */
static bool Confirmed()
{
    char answer[16];
    // End of input counts as a refusal. A line longer than 15 characters is cut, which cannot turn
    // it into a match, as the longest accepted answer has three.
    if (fgets(answer, sizeof answer, stdin) == nullptr)
        return false;
    // Without a line ending strcspn gives the full length, so this only rewrites the terminator.
    answer[strcspn(answer, "\r\n")] = '\0';
    return strcmp(answer, "y") == 0 || strcmp(answer, "Y") == 0 || strcmp(answer, "yes") == 0;
}

// Opens, counts, asks and drops in that order, and each earlier failure returns before
// NnDropDatabase, the one call meant to remove anything. With yes set, the terminal check and the
// question are skipped, but the notes are still counted for the closing line.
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
    // Closed before the status is looked at, so the handle is released when the count fails too,
    // and this command no longer holds the database open when it drops it.
    CloseDatabase(db);
    if (status != NOERROR)
        return DirectoryError("cannot count the notes", status);
    if (!yes) {
        // With standard input not a terminal there is nobody to ask, so the command stops instead
        // of taking piped data as an answer.
        if (isatty(0) == 0) {
            fprintf(stderr,
                    "dirctl: drop removes %s on server \"%s\" with its %ld notes for good; "
                    "give --yes to do it without a question\n",
                    file, server, notes);
            return EXIT_USAGE;
        }
        fprintf(stderr, "Remove %s on server \"%s\" with its %ld notes for good? [y/N] ", file,
                server, notes);
        fflush(stderr);
        if (!Confirmed()) {
            fprintf(stderr, "dirctl: nothing was removed\n");
            return EXIT_USAGE;
        }
    }
    status = NnDropDatabase(server, file);
    if (status != NOERROR) {
        std::string what = std::string("cannot drop ") + file + " on server \"" + server + "\"";
        return DirectoryError(what.c_str(), status, server, file);
    }
    fprintf(stderr, "dropped %s on server \"%s\" (%ld notes)\n", file, server, notes);
    return EXIT_OK;
}

int CommandWhere()
{
    char path[4096];
    int source = 0;
    Status status = NnDataDirectoryInfo(path, sizeof path, &source);
    if (status != NOERROR)
        return DirectoryError("cannot tell the data folder", status);
    // A successful call can still give an empty path. That is a valid answer to the question, so
    // it goes to standard output and the exit code is EXIT_OK.
    if (path[0] == '\0') {
        puts("no data folder: NNOTES_DATA is not set and no home folder is known");
        return EXIT_OK;
    }
    puts(path);
    bool server = strstr(path, "://") != nullptr; // a PostgreSQL location
    if (source == NN_DATA_FROM_SETTING)
        puts("from NNOTES_DATA");
    else if (source == NN_DATA_FROM_XDG)
        puts("the default under XDG_DATA_HOME (NNOTES_DATA is not set)");
    else
        puts("the default under the home folder (NNOTES_DATA and XDG_DATA_HOME are not set)");
    struct stat st;
    // A location with "://" is not a path in the file system, so stat is not tried on it. A folder
    // that exists gets no further line.
    if (server)
        puts("a database server");
    else if (stat(path, &st) != 0)
        puts("it does not exist yet: dirctl create makes it");
    else if (!S_ISDIR(st.st_mode))
        puts("it is not a folder");
    return EXIT_OK;
}

/* ---- what a status means here ---------------------------------------- */

/* The data folder in effect and where it came from, or false when the
 * library cannot tell (it is not initialised). */
static bool DataFolder(std::string *path, const char **from)
{
    char buffer[4096];
    int source = 0;
    // The outputs are set only on success, so callers must test the result before using them. The
    // text behind from is a string literal and stays valid after the return.
    if (NnDataDirectoryInfo(buffer, sizeof buffer, &source) != NOERROR)
        return false;
    *path = buffer;
    *from = source == NN_DATA_FROM_SETTING ? "set by NNOTES_DATA"
            : source == NN_DATA_FROM_XDG   ? "the default under XDG_DATA_HOME"
                                           : "the default under the home folder";
    return true;
}

/* One line on the data folder: where it came from, and whether it is
 * missing, not a folder or not permitted, with the system's reason. */
static void ExplainDataFolder()
{
    std::string path;
    const char *from = nullptr;
    if (!DataFolder(&path, &from))
        return;
    if (path.empty()) {
        fputs("dirctl: no data folder: NNOTES_DATA is not set and no home folder is known\n",
              stderr);
        return;
    }
    if (path.find("://") != std::string::npos) {
        fprintf(stderr, "dirctl: data location %s (%s)\n", path.c_str(), from);
        return;
    }
    struct stat st;
    // The tests run from missing, through not a folder and not readable, to not writable, and the
    // first that applies gives the one line printed. X_OK on a folder is the right to reach the
    // files in it.
    if (stat(path.c_str(), &st) != 0)
        fprintf(stderr, "dirctl: data folder %s (%s): %s%s\n", path.c_str(), from, strerror(errno),
                errno == ENOENT ? "; dirctl create makes it" : "");
    else if (!S_ISDIR(st.st_mode))
        fprintf(stderr, "dirctl: data folder %s (%s) is not a folder\n", path.c_str(), from);
    else if (access(path.c_str(), R_OK | X_OK) != 0)
        fprintf(stderr, "dirctl: data folder %s (%s): %s\n", path.c_str(), from, strerror(errno));
    else if (access(path.c_str(), W_OK) != 0)
        fprintf(stderr, "dirctl: data folder %s (%s): can be read, not written: %s\n", path.c_str(),
                from, strerror(errno));
    else
        fprintf(stderr, "dirctl: data folder %s (%s)\n", path.c_str(), from);
    // The folder's own permissions say nothing about those of the catalogue, so it is opened for
    // reading as a separate test. A catalogue that does not exist is passed over silently.
    std::string catalogue = path + "/catalogue.sqlite";
    int fd = open(catalogue.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    else if (errno != ENOENT)
        fprintf(stderr, "dirctl: %s: %s\n", catalogue.c_str(), strerror(errno));
}

// Collects quoted names for a message; count decides whether a comma is needed and when the list
// is long enough.
struct NameList {
    std::string text;
    int count = 0;
};

static Status AddName(void *param, const char *name)
{
    NameList *list = static_cast<NameList *>(param);
    list->text += list->count++ == 0 ? "\"" : ", \"";
    list->text += name;
    list->text += "\"";
    // The nonzero result at the twentieth name is there to end the listing early. Callers
    // therefore have to take an error status together with 20 names as a shortened list, not as a
    // failure.
    return list->count >= 20 ? 1 : NOERROR;
}

// Adds a hint on standard error for the statuses handled below and prints nothing for others. The
// server and file may be null; the cases that need them then give no hint. A lookup that fails
// here is not reported itself, as the hint is only an extra.
void ExplainStatus(Status status, const char *server, const char *file)
{
    // Only the bits within ERR_MASK choose the case; any others set in status are ignored.
    switch (status & ERR_MASK) {
    case ERR_DATA_DIRECTORY:
    case ERR_DB_READ_ONLY:
        ExplainDataFolder();
        break;
    case ERR_UNKNOWN_SERVER: {
        NameList servers;
        Status listed = NnListServers(AddName, &servers);
        std::string path;
        const char *from = nullptr;
        // An error with fewer than 20 names is a real failure. Without this test, a listing that
        // failed at once would be reported as no server having been created.
        if (!DataFolder(&path, &from) || (listed != NOERROR && servers.count < 20))
            break;
        if (servers.count == 0)
            fprintf(stderr,
                    "dirctl: no server has been created in %s (%s) yet; dirctl create makes "
                    "one\n",
                    path.c_str(), from);
        else
            fprintf(stderr, "dirctl: the servers in %s: %s%s\n", path.c_str(), servers.text.c_str(),
                    servers.count >= 20 ? ", ..." : "");
        break;
    }
    case ERR_NO_SUCH_DATABASE: {
        if (server == nullptr)
            break;
        NameList files;
        Status listed = NnListDatabases(server, AddName, &files);
        // The same rule as for servers: a complete list or one stopped at 20 is shown, and an
        // empty one reads "none".
        if (listed == NOERROR || files.count >= 20)
            fprintf(stderr, "dirctl: the databases of server \"%s\": %s%s\n", server,
                    files.count == 0 ? "none" : files.text.c_str(),
                    files.count >= 20 ? ", ..." : "");
        break;
    }
    case ERR_DB_UNREADABLE: {
        char path[4096];
        if (server == nullptr || file == nullptr ||
            NnDatabaseFile(server, file, path, sizeof path) != NOERROR)
            break;
        // The file is opened only to learn the system's reason from errno. If it opens, there is
        // no such reason to give and nothing is printed.
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        else
            fprintf(stderr, "dirctl: %s: %s\n", path, strerror(errno));
        break;
    }
    default:
        break;
    }
}
