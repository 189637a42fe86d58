/*
 * status.cpp - what dirctl says when a library call fails: the
 * failed step with the status and its text, and what the text cannot say
 * (the data folder in effect, the system's reason, the servers that do
 * exist, what is wrong with a server location); and opening a database,
 * which reports its own failure.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "nnotes_admin.h"
#include "status.h"
#include "system/system.h"

int DirectoryError(const char *what, Status status, const char *server, const char *file)
{
    char text[MAXSTATUSTEXT];
    LoadStatusText(0, status, text, sizeof text);
    ConsolePrint(stderr, "dirctl: %s: status %u: %s\n", what, static_cast<unsigned>(status), text);
    ExplainStatus(status, server, file);
    return EXIT_DIRECTORY;
}

bool OpenDatabase(const char *server, const char *file, DbHandle *db, int *exitCode)
{
    char path[MAXPATH];
    std::string what = std::string("cannot open ") + file + " on server \"" + server + "\"";
    Status status = BuildNetPath("", server, file, path);
    if (status == NOERROR)
        status = NSFDbOpenExtended(path, DBOPEN_SHARED, 0, nullptr, db, nullptr, nullptr);
    if (status != NOERROR) {
        *exitCode = DirectoryError(what.c_str(), status, server, file);
        return false;
    }
    return true;
}

/* The line for a data folder the library could not name: NNOTES_DATA is
 * set but empty, or gave no path (the working folder, or the full path,
 * could not be had), or neither it nor the default's setting is there. */
const char *NoFolderText(int source)
{
    if (source == NN_DATA_EMPTY_SETTING)
        return "no data folder: NNOTES_DATA is set but empty (unset it for the default folder)";
    return source == NN_DATA_FROM_SETTING
               ? "no data folder: NNOTES_DATA cannot be made an absolute path"
               : dataFolderTexts.noneKnown;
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
        ConsolePrint(stderr, "dirctl: %s: %s\n", path, strerror(errno));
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
        ConsolePrint(stderr, "dirctl: %s\n", NoFolderText(source));
        return;
    }
    if (path.find("://") != std::string::npos) {
        ConsolePrint(stderr, "dirctl: data location %s (%s)\n", path.c_str(), from);
        return;
    }
    PathKind kind = PATH_MISSING;
    int error = InspectPath(path.c_str(), &kind);
    if (error == 0 && kind == PATH_MISSING)
        error = ENOENT;
    if (error != 0)
        ConsolePrint(stderr, "dirctl: data folder %s (%s): %s%s\n", path.c_str(), from,
                     strerror(error), error == ENOENT ? "; dirctl create makes it" : "");
    else if (kind != PATH_FOLDER)
        ConsolePrint(stderr, "dirctl: data folder %s (%s) is not a folder\n", path.c_str(), from);
    else if ((error = FolderAccess(path.c_str(), false)) != 0)
        ConsolePrint(stderr, "dirctl: data folder %s (%s): %s\n", path.c_str(), from,
                     strerror(error));
    else if ((error = FolderAccess(path.c_str(), true)) != 0)
        ConsolePrint(stderr, "dirctl: data folder %s (%s): can be read, not written: %s\n",
                     path.c_str(), from, strerror(error));
    else
        ConsolePrint(stderr, "dirctl: data folder %s (%s)\n", path.c_str(), from);
    ReportUnreadable(JoinPath(path, "catalogue.sqlite").c_str(), false);
}

/* The digit value of a hexadecimal character, or -1. */
static int HexDigit(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

/* `text` with its %XX escapes decoded: "gr%C3%BCn" gives "grün". */
static std::string PercentDecoded(std::string_view text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); i++) {
        int high = text[i] == '%' && i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
        int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
        if (low < 0) {
            decoded += text[i];
            continue;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

/* The database a server URI names, decoded: its dbname parameter, else its
 * path ("postgresql://u@host/directory" gives "directory"); "" when it
 * names none and libpq's environment chooses. */
static std::string UriDatabase(const std::string &uri)
{
    size_t start = uri.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t query = uri.find('?', start);
    std::string_view rest(uri);
    if (query != std::string::npos)
        for (size_t from = query + 1; from < uri.size();) {
            size_t next = std::min(uri.find('&', from), uri.size());
            std::string_view parameter = rest.substr(from, next - from);
            if (parameter.rfind("dbname=", 0) == 0)
                return PercentDecoded(parameter.substr(7));
            from = next + 1;
        }
    size_t slash = uri.find('/', start);
    if (slash == std::string::npos || (query != std::string::npos && slash > query))
        return "";
    return PercentDecoded(
        rest.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1));
}

/* What a location lacks, with the location as the library shows it
 * (without its password): the database a server's URI names, or the
 * directory itself, its tables there or a data folder's catalogue. */
static void ExplainServerDatabase(Status status)
{
    std::string path;
    const char *from = nullptr;
    int source = 0;
    if (!DataFolder(&path, &from, &source))
        return;
    bool server = path.find("://") != std::string::npos;
    if ((status & ERR_MASK) == ERR_NO_DIRECTORY && !server) {
        fprintf(stderr,
                "dirctl: no server has been created in %s (%s) yet; dirctl create makes one\n",
                path.c_str(), from);
        return;
    }
    if (!server)
        return;
    if ((status & ERR_MASK) == ERR_NO_DIRECTORY) {
        ConsolePrint(stderr,
                     "dirctl: no directory in %s yet: dirctl create SERVER names.nsf makes its "
                     "tables\n",
                     path.c_str());
        return;
    }
    std::string database = UriDatabase(path);
    if (database.empty())
        ConsolePrint(
            stderr,
            "dirctl: the server of %s has no database of the name libpq chose (PGDATABASE, "
            "else the user's); its administrator makes it (createdb)\n",
            path.c_str());
    else
        ConsolePrint(stderr,
                     "dirctl: the server of %s has no database \"%s\"; its administrator makes "
                     "it (createdb)\n",
                     path.c_str(), database.c_str());
}

/* For a location the library refuses before it reaches anything: what it
 * finds wrong with the data location in effect, if anything. */
static void ExplainBadLocation()
{
    std::string path;
    const char *from = nullptr;
    int source = 0;
    if (!DataFolder(&path, &from, &source))
        return;
    // Room for the value the problem quotes, the location's or a variable's.
    std::vector<char> problem(path.size() + 512);
    if (NnLocationProblem(path.c_str(), problem.data(), static_cast<uint32_t>(problem.size())) !=
            NOERROR &&
        problem[0] != '\0')
        ConsolePrint(stderr, "dirctl: data location %s (%s): %s\n", path.c_str(), from,
                     problem.data());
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
    case ERR_NO_SERVER_DATABASE:
    case ERR_NO_DIRECTORY:
        ExplainServerDatabase(status);
        break;
    case ERR_BAD_LOCATION:
        ExplainBadLocation();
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
            ConsolePrint(stderr,
                         "dirctl: no server has been created in %s (%s) yet; dirctl create makes "
                         "one\n",
                         path.c_str(), from);
        else
            ConsolePrint(stderr, "dirctl: the servers in %s: %s%s\n", path.c_str(),
                         servers.text.c_str(), servers.count >= 20 ? ", ..." : "");
        break;
    }
    case ERR_NO_SUCH_DATABASE: {
        if (server == nullptr)
            break;
        NameList files;
        Status listed = NnListDatabases(server, AddName, &files);
        if (listed == NOERROR || files.count >= 20)
            ConsolePrint(stderr, "dirctl: the databases of server \"%s\": %s%s\n", server,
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
