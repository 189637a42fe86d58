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

#ifdef NNOTES_POSTGRES
const BackendOps *PostgresBackend();
#endif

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

/* The PostgreSQL backend: in the library when it was built with it.  A
 * library without it (Windows, where Debian has no libpq) still tells a
 * server location apart and refuses it rather than take it for a folder. */
Status Postgres(const BackendOps **ops)
{
#ifdef NNOTES_POSTGRES
    *ops = PostgresBackend();
    return NOERROR;
#else
    (void)ops;
    return ERR_UNSUPPORTED;
#endif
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
