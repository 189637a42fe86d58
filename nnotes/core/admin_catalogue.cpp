/*
 * admin_catalogue.cpp - the administration calls of nnotes_admin.h that
 * work on the catalogue rather than on one open database: listing servers
 * and databases, dropping a database, the data directory in effect, and
 * how a location is shown and what keeps it from being used.
 */
#include <stdlib.h>
#include <string.h>

#include "core/handles.h"
#include "core/location.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/stores.h"
#include "nnotes_admin.h"
#include "os/os.h"

namespace nn
{

namespace
{

// Hands the names over one at a time and stops at the first callback status other than NOERROR,
// which becomes the caller's result unchanged. An empty list gives NOERROR without a single call.
// A callback that wants to keep a name must copy it, since the list is gone once the listing call
// returns.
Status Deliver(const std::vector<std::string> &names, NnNameProc callback, void *param)
{
    for (const std::string &name : names) {
        Status status = callback(param, ToCallerName(name).c_str());
        if (status != NOERROR)
            return status;
    }
    return NOERROR;
}

} // namespace

} // namespace nn

using namespace nn;

extern "C" {

Status NNOTES_CALL NnListServers(NnNameProc callback, void *param)
{
    return Guarded([&]() -> Status {
        std::string dataDir;
        // Asked before the callback is checked, so a failure here is what the caller sees even
        // when the callback is null as well.
        Status status = DataDirectory(&dataDir);
        if (status != NOERROR)
            return status;
        if (callback == nullptr)
            return ERR_BAD_ARGUMENT;
        std::vector<std::string> servers;
        // The list is complete before the first callback runs, so a listing that fails delivers no
        // names at all.
        if ((status = ListServers(dataDir, &servers)) != NOERROR)
            return status;
        return Deliver(servers, callback, param);
    });
}

Status NNOTES_CALL NnListDatabases(const char *server, NnNameProc callback, void *param)
{
    return Guarded([&]() -> Status {
        std::string serverHold;
        // The name may now point into serverHold, and s below is a view of it, so the holder has
        // to live until the listing is done.
        server = CallerName(server, &serverHold);
        std::string dataDir;
        Status status = DataDirectory(&dataDir);
        if (status != NOERROR)
            return status;
        std::string_view s;
        if ((status = CheckServerName(server, &s)) != NOERROR)
            return status;
        if (callback == nullptr)
            return ERR_BAD_ARGUMENT;
        std::vector<std::string> files;
        if ((status = ListDatabases(dataDir, s, &files)) != NOERROR)
            return status;
        return Deliver(files, callback, param);
    });
}

Status NNOTES_CALL NnDropDatabase(const char *server, const char *file)
{
    return Guarded([&]() -> Status {
        std::string serverHold, fileHold;
        server = CallerName(server, &serverHold);
        file = CallerName(file, &fileHold);
        std::string dataDir;
        Status status = DataDirectory(&dataDir);
        if (status != NOERROR)
            return status;
        std::string_view s, f;
        // A null file is refused before either name is checked, so it is reported ahead of a bad
        // server name.
        if (file == nullptr)
            return ERR_BAD_ARGUMENT;
        if ((status = CheckNames(server, file, &s, &f, NamesFirst::Server)) != NOERROR)
            return status;
        return DropStore(dataDir, s, f);
    });
}

// Gives the data directory in effect and where it was taken from. On failure *source is left
// untouched, and a buffer with room holds an empty string, not old contents.
Status NNOTES_CALL NnDataDirectoryInfo(char *buffer, uint32_t size, int *source)
{
    return Guarded([&]() -> Status {
        if (buffer != nullptr && size > 0)
            buffer[0] = '\0';
        std::string dataDir;
        int from = 0;
        Status status = DataDirectory(&dataDir, &from);
        if (status != NOERROR)
            return status;
        // A server location is shown without the password it may carry.
        dataDir = ToCallerName(RedactLocation(dataDir));
        // The text must be shorter than size to leave room for its terminating zero: 10 bytes need
        // a size of 11. A longer one is refused, never cut short.
        if (buffer == nullptr || source == nullptr || dataDir.size() >= size)
            return ERR_BAD_ARGUMENT;
        *source = from;
        memcpy(buffer, dataDir.c_str(), dataDir.size() + 1);
        return NOERROR;
    });
}

// Works on the text it is given and does not ask for the data directory, so a location can be
// shown before it is put to use.
Status NNOTES_CALL NnShownLocation(const char *location, char *buffer, uint32_t size)
{
    return Guarded([&]() -> Status {
        if (buffer != nullptr && size > 0)
            buffer[0] = '\0';
        if (location == nullptr || buffer == nullptr)
            return ERR_BAD_ARGUMENT;
        // Read as UTF-8, where a second byte of a character is never an
        // '@' or a ':' of the URI, and shown in the caller's code page.
        std::string given = os::CallerUsesUtf8() ? std::string(location)
                                                 : os::FromCaller(location, strlen(location));
        std::string shown = ToCallerName(RedactLocation(given));
        // Measured after the password is removed and the text converted, so the room needed can
        // differ from the length of the location passed in.
        if (shown.size() >= size)
            return ERR_BAD_ARGUMENT;
        memcpy(buffer, shown.c_str(), shown.size() + 1);
        return NOERROR;
    });
}

// Puts RefusedOption's answer in the buffer without loading a backend. The buffer is filled
// together with an error status: ERR_BAD_LOCATION comes with the reason, NOERROR with an empty
// string. ERR_BAD_ARGUMENT tells nothing about the location, as it also covers a reason too long
// for the buffer.
Status NNOTES_CALL NnLocationProblem(const char *location, char *buffer, uint32_t size)
{
    return Guarded([&]() -> Status {
        if (buffer != nullptr && size > 0)
            buffer[0] = '\0';
        if (location == nullptr || buffer == nullptr)
            return ERR_BAD_ARGUMENT;
        std::string hold;
        std::string problem = ToCallerName(RefusedOption(CallerName(location, &hold)));
        if (problem.size() >= size)
            return ERR_BAD_ARGUMENT;
        memcpy(buffer, problem.c_str(), problem.size() + 1);
        // The same status that BackendFor returns for a server location refused for such an
        // option.
        return problem.empty() ? NOERROR : static_cast<Status>(ERR_BAD_LOCATION | STS_SERVER);
    });
}

} // extern "C"
