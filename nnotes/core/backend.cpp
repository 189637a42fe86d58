/*
 * backend.cpp - the registry of backends: the one table that says which
 * backend serves a data location, and the one place where a location whose
 * backend is missing, or that its backend could not use, is refused.  A new
 * backend is a folder of its own and one line here.
 */
#include "core/backend.h"
#include "core/backend_module.h"
#include "core/location.h"

namespace nn
{

namespace
{

/* One backend: the locations it claims, and where its record comes from:
 * built into the library, or a module loaded on first use. */
struct BackendLine {
    bool (*claims)(std::string_view location);
    const BackendOps *(*builtIn)(); /* null for a module */
    const char *module;             /* the module's base name, its file's setting */
    const char *setting;
    Status missing; /* a claimed location when the module cannot be loaded */
    /* The status of a claimed location that the backend would refuse
     * before it reaches anything, or NOERROR; null where none is. */
    Status (*refused)(const std::string &location);
};

/* The SQLite backend's claim: whatever location no other line claims. */
bool AnyLocation(std::string_view)
{
    return true;
}

/* A server location with a value of libpq's options that libpq refuses
 * (RefusedOption): a bad location, not a server to try again. */
Status RefusedServerLocation(const std::string &location)
{
    return RefusedOption(location).empty() ? NOERROR
                                           : static_cast<Status>(ERR_BAD_LOCATION | STS_SERVER);
}

/* The first line that claims a location serves it; the last claims all.
 * The PostgreSQL backend is a module: without it (not installed, or on
 * Windows without the libpq.dll it links) a server location is still told
 * apart and refused, never taken for a folder. */
const BackendLine kBackends[] = {
    {IsServerLocation, nullptr, "nnotes-postgres", "NNOTES_POSTGRES_MODULE", ERR_POSTGRES_MISSING,
     RefusedServerLocation},
    {AnyLocation, SqliteBackend, nullptr, nullptr, NOERROR, nullptr},
};

} // namespace

Status BackendFor(const std::string &location, const BackendOps **ops)
{
    for (const BackendLine &line : kBackends) {
        if (!line.claims(location))
            continue;
        if (line.builtIn != nullptr) {
            *ops = line.builtIn();
            return NOERROR;
        }
        *ops = LoadBackendModule(line.module, line.setting);
        if (*ops == nullptr)
            return line.missing;
        return line.refused != nullptr ? line.refused(location) : NOERROR;
    }
    *ops = SqliteBackend();
    return NOERROR;
}

} // namespace nn
