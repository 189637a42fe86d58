/*
 * dirctl_catalogue.cpp - the commands of dirctl that work on the data
 * directory as a whole: servers, databases, drop and where.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "dirctl.h"
#include "dirctl_os.h"
#include "nnotes_admin.h"

/* Prints a server name on a line of its own; the local server's empty name
 * as "". */
static Status NNOTES_CALL PrintServer(void *, const char *name)
{
    puts(name[0] == '\0' ? "\"\"" : name);
    return NOERROR;
}

static Status NNOTES_CALL PrintName(void *, const char *name)
{
    puts(name);
    return NOERROR;
}

// Each name is printed from within the library's call, so names already printed stay on standard
// output even if the listing then fails.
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

// NSFSearch calls this for each match. CommandDrop passes the address of its long counter as
// param, so the cast here and the type of that variable must change together. Returning NOERROR
// lets the search go on.
static Status NNOTES_CALL CountNote(void *param, const SEARCH_MATCH *, const ITEM_TABLE *)
{
    ++*static_cast<long *>(param);
    return NOERROR;
}

/* Reads one answer from standard input; true for "y" or "yes". */
static bool Confirmed()
{
    char answer[16];
    // End of input or a read error counts as no, so a closed standard input never confirms a drop.
    if (fgets(answer, sizeof answer, stdin) == nullptr)
        return false;
    // Cuts the line end off, LF or CR LF, so that "y\r\n" compares equal to "y". An answer too
    // long for the buffer arrives cut to 15 characters and matches none of the accepted words.
    answer[strcspn(answer, "\r\n")] = '\0';
    return strcmp(answer, "y") == 0 || strcmp(answer, "Y") == 0 || strcmp(answer, "yes") == 0;
}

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
    // Closed before the status is looked at, so the handle is released on both paths and is no
    // longer held when the database is dropped.
    CloseDatabase(db);
    if (status != NOERROR)
        return DirectoryError("cannot count the notes", status);
    if (!yes) {
        // Without a terminal nobody can answer, so the command refuses and does not take piped
        // input for a yes.
        if (!InputIsTerminal()) {
            fprintf(stderr,
                    "dirctl: drop removes %s on server \"%s\" with its %ld notes for good; "
                    "give --yes to do it without a question\n",
                    file, server, notes);
            return EXIT_USAGE;
        }
        fprintf(stderr, "Remove %s on server \"%s\" with its %ld notes for good? [y/N] ", file,
                server, notes);
        // The question ends without a newline, so it is pushed out before the wait for the answer.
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

/* The line for a data folder the library could not name: NNOTES_DATA is
 * set but gave no path (the working folder, or the full path, could not be
 * had), or neither it nor the default's setting is there. */
static const char *NoFolderText(int source)
{
    return source == NN_DATA_FROM_SETTING
               ? "no data folder: NNOTES_DATA cannot be made an absolute path"
               : dataFolderTexts.noneKnown;
}

int CommandWhere()
{
    char path[4096];
    int source = 0;
    Status status = NnDataDirectoryInfo(path, sizeof path, &source);
    if (status != NOERROR)
        return DirectoryError("cannot tell the data folder", status);
    // An empty path with a good status means there is no data folder; source then selects the text
    // that says why, and the command still succeeds.
    if (path[0] == '\0') {
        puts(NoFolderText(source));
        return EXIT_OK;
    }
    puts(path);
    bool server = strstr(path, "://") != nullptr; // a PostgreSQL location
    if (source == NN_DATA_FROM_SETTING)
        puts("from NNOTES_DATA");
    else if (source == NN_DATA_FROM_XDG)
        puts(dataFolderTexts.whereXdg);
    else
        puts(dataFolderTexts.whereHome);
    PathKind kind = PATH_MISSING;
    // A URI is not a path on disk, so it is never inspected. For a folder that exists nothing more
    // is printed.
    if (server)
        puts("a database server");
    else if (InspectPath(path, &kind) != 0 || kind == PATH_MISSING)
        puts("it does not exist yet: dirctl create makes it");
    else if (kind != PATH_FOLDER)
        puts("it is not a folder");
    return EXIT_OK;
}

/* ---- what a status means here ---------------------------------------- */

/* The data folder in effect and where it came from (as text, and as the
 * library's NN_DATA_FROM_...), or false when the library cannot tell (it is
 * not initialised). */
static bool DataFolder(std::string *path, const char **from, int *source)
{
    char buffer[4096];
    if (NnDataDirectoryInfo(buffer, sizeof buffer, source) != NOERROR)
        return false;
    *path = buffer;
    *from = *source == NN_DATA_FROM_SETTING ? "set by NNOTES_DATA"
            : *source == NN_DATA_FROM_XDG   ? dataFolderTexts.fromXdg
                                            : dataFolderTexts.fromHome;
    return true;
}

/* A line with the system's reason when the file `path` cannot be opened for
 * reading; nothing when it can, nor, unless `missingToo`, when it is not
 * there. */
static void ReportUnreadable(const char *path, bool missingToo)
{
    FILE *file = fopen(path, "rb");
    if (file != nullptr)
        fclose(file);
    else if (missingToo || errno != ENOENT)
        fprintf(stderr, "dirctl: %s: %s\n", path, strerror(errno));
}

/* One line on the data folder: where it came from, and whether it is
 * missing, not a folder or not permitted, with the system's reason. */
static void ExplainDataFolder()
{
    std::string path;
    const char *from = nullptr;
    int source = 0;
    if (!DataFolder(&path, &from, &source))
        return;
    if (path.empty()) {
        fprintf(stderr, "dirctl: %s\n", NoFolderText(source));
        return;
    }
    if (path.find("://") != std::string::npos) {
        fprintf(stderr, "dirctl: data location %s (%s)\n", path.c_str(), from);
        return;
    }
    PathKind kind = PATH_MISSING;
    int error = InspectPath(path.c_str(), &kind);
    if (error == 0 && kind == PATH_MISSING)
        error = ENOENT;
    if (error != 0)
        fprintf(stderr, "dirctl: data folder %s (%s): %s%s\n", path.c_str(), from, strerror(error),
                error == ENOENT ? "; dirctl create makes it" : "");
    else if (kind != PATH_FOLDER)
        fprintf(stderr, "dirctl: data folder %s (%s) is not a folder\n", path.c_str(), from);
    else if ((error = FolderAccess(path.c_str(), false)) != 0)
        fprintf(stderr, "dirctl: data folder %s (%s): %s\n", path.c_str(), from, strerror(error));
    else if ((error = FolderAccess(path.c_str(), true)) != 0)
        fprintf(stderr, "dirctl: data folder %s (%s): can be read, not written: %s\n", path.c_str(),
                from, strerror(error));
    else
        fprintf(stderr, "dirctl: data folder %s (%s)\n", path.c_str(), from);
    ReportUnreadable(JoinPath(path, "catalogue.sqlite").c_str(), false);
}

struct NameList {
    std::string text;
    int count = 0;
};

static Status NNOTES_CALL AddName(void *param, const char *name)
{
    NameList *list = static_cast<NameList *>(param);
    list->text += list->count++ == 0 ? "\"" : ", \"";
    list->text += name;
    list->text += "\"";
    return list->count >= 20 ? 1 : NOERROR;
}

void ExplainStatus(Status status, const char *server, const char *file)
{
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
        int source = 0;
        if (!DataFolder(&path, &from, &source) || (listed != NOERROR && servers.count < 20))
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
        ReportUnreadable(path, true);
        break;
    }
    default:
        break;
    }
}
