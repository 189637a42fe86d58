/*
 * catalogue/copy.cpp - dirctl copy SERVER FILE TARGET: copies the directory
 * database from the library's data location (NNOTES_DATA) into TARGET,
 * another data location of either backend, in one transaction there.
 */
#include "catalogue/copy.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "console.h"
#include "nnotes.h"
#include "nnotes_admin.h"
#include "status.h"
#include "system/system.h"
#include "values.h"

namespace
{

/* A location as it may be printed: any password of a URI left out. */
std::string Shown(const char *location)
{
    std::vector<char> shown(strlen(location) + 1);
    if (NnShownLocation(location, shown.data(), static_cast<uint32_t>(shown.size())) != NOERROR)
        return "the target";
    return shown.data();
}

} // namespace

int CommandCopy(const char *server, const char *file, char *argument)
{
    // The copy works on its own copy of the target: a password in it is
    // wiped from the command line before the copy starts.
    const std::string target = argument;
    const std::string shown = Shown(argument);
    if (shown != target) {
        HideArgument(argument, shown.c_str());
        ConsolePrint(stderr,
                     "dirctl: warning: the target holds a password, which every local user "
                     "can read in dirctl's command line; leave it out and let libpq take it "
                     "from ~/.pgpass, PGPASSFILE or PGPASSWORD\n");
    }
    uint32_t copied = 0;
    Status status = NnCopyDatabase(server, file, target.c_str(), &copied);
    if (status != NOERROR) {
        char text[MAXSTATUSTEXT];
        LoadStatusText(0, status, text, sizeof text);
        ConsolePrint(stderr, "dirctl: cannot copy %s on server \"%s\" to %s: status %u: %s\n", file,
                     server, shown.c_str(), static_cast<unsigned>(status), text);
        // Either location may be the one refused: the target, or the data
        // location the copy reads.
        if ((status & ERR_MASK) == ERR_BAD_LOCATION) {
            std::vector<char> problem(target.size() + 512);
            if (NnLocationProblem(target.c_str(), problem.data(),
                                  static_cast<uint32_t>(problem.size())) != NOERROR &&
                problem[0] != '\0')
                ConsolePrint(stderr, "dirctl: target %s: %s\n", shown.c_str(), problem.data());
            ExplainStatus(status, server, file);
        }
        return 2;
    }
    ConsolePrint(stderr, "copied %s of %s on server \"%s\" to %s\n",
                 Counted(copied, "note", "notes").c_str(), file, server, shown.c_str());
    return 0;
}
