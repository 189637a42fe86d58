/*
 * backend.cpp - the registry of backends: the one table that says which
 * backend serves a data location, and the one place where a location whose
 * backend is missing is refused.  A new backend is a folder of its own and
 * one line here.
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
};

/* The SQLite backend's claim: whatever location no other line claims. */
bool AnyLocation(std::string_view)
{
    return true;
}

/* The first line that claims a location serves it; the last claims all.
 * The PostgreSQL backend is a module: without it (not installed, or on
 * Windows without the libpq.dll it links) a server location is still told
 * apart and refused, never taken for a folder. */
const BackendLine kBackends[] = {
    {IsServerLocation, nullptr, "nnotes-postgres", "NNOTES_POSTGRES_MODULE", ERR_POSTGRES_MISSING},
    {AnyLocation, SqliteBackend, nullptr, nullptr, NOERROR},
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
        return *ops != nullptr ? NOERROR : line.missing;
    }
    *ops = SqliteBackend();
    return NOERROR;
}

} // namespace nn
