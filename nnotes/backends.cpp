/*
 * backends.cpp - the registry of backends: the one table that says which
 * backend serves a data location, and the one place where a location whose
 * backend is missing is refused.  A new backend is a folder of its own and
 * one line here.
 */
#include "backend.h"
#include "engine.h"

namespace nn
{

namespace
{

struct BackendLine {
    /* Whether the backend claims the location. */
    bool (*claims)(std::string_view location);
    /* Its record, or the status that refuses the location. */
    Status (*get)(const BackendOps **ops);
};

bool AnyLocation(std::string_view)
{
    return true;
}

/* The PostgreSQL backend, a module loaded the first time a server location
 * is used.  Without it (not installed, or Windows, where Debian has no
 * libpq) a server location is still told apart and refused, never taken
 * for a folder. */
Status Postgres(const BackendOps **ops)
{
    *ops = LoadBackendModule("nnotes-postgres", "NNOTES_POSTGRES_MODULE");
    return *ops != nullptr ? NOERROR : ERR_POSTGRES_MISSING;
}

Status Sqlite(const BackendOps **ops)
{
    *ops = SqliteBackend();
    return NOERROR;
}

/* The first line that claims a location serves it; the last claims all. */
const BackendLine kBackends[] = {
    {IsServerLocation, Postgres},
    {AnyLocation, Sqlite},
};

} // namespace

Status BackendFor(const std::string &location, const BackendOps **ops)
{
    for (const BackendLine &line : kBackends)
        if (line.claims(location))
            return line.get(ops);
    return Sqlite(ops);
}

} // namespace nn
