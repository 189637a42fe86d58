/*
 * dirctl_copy.cpp - dirctl copy SERVER FILE TARGET: copies the directory
 * database from the library's data location (NNOTES_DATA) into TARGET,
 * another data location of either backend, in one transaction there.
 */
#include "dirctl_copy.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "nnotes.h"
#include "nnotes_admin.h"

namespace
{

/* A location as it may be printed: the password of a URI left out. */
std::string Shown(const char *location)
{
    std::string shown(location);
    if (shown.rfind("postgresql://", 0) != 0 && shown.rfind("postgres://", 0) != 0)
        return shown;
    size_t start = shown.find("://") + 3;
    size_t end = shown.find_first_of("/?", start);
    size_t at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
    size_t colon = shown.find(':', start);
    if (at != std::string::npos && at >= start && colon != std::string::npos && colon < at)
        shown.erase(colon, at - colon);
    size_t query = shown.find('?');
    if (query != std::string::npos && shown.find("password=", query) != std::string::npos)
        shown.erase(query); // the parameters, password among them
    return shown;
}

} // namespace

int CommandCopy(const char *server, const char *file, const char *target)
{
    uint32_t copied = 0;
    Status status = NnCopyDatabase(server, file, target, &copied);
    if (status != NOERROR) {
        char text[MAXSTATUSTEXT];
        LoadStatusText(0, status, text, sizeof text);
        fprintf(stderr, "dirctl: cannot copy %s on server \"%s\" to %s: status %u: %s\n", file,
                server, Shown(target).c_str(), static_cast<unsigned>(status), text);
        return 2;
    }
    fprintf(stderr, "copied %u notes of %s on server \"%s\" to %s\n", copied, file, server,
            Shown(target).c_str());
    return 0;
}
