/*
 * store.cpp - the choice of backend for a data location.  Each backend
 * names the locations it serves; the first that takes a location serves it.
 * The SQLite backend takes every location (a folder) and comes last.
 */
#include "store.h"
#include "engine.h"
#ifdef NNOTES_POSTGRES
#include "pg_common.h"
#endif
#include "sqlite_common.h"

namespace nn
{

namespace
{

struct Backend {
    bool (*serves)(const std::string &location);
    Status (*locate)(const std::string &location, std::string_view server, std::string_view file,
                     std::string *where);
    Status (*open)(const std::string &where, std::unique_ptr<Store> *store);
    Status (*create)(const std::string &location, std::string_view server, std::string_view file,
                     const FillStore *fill);
    Status (*upgrade)(const std::string &location, std::string_view server, std::string_view file,
                      bool *upgraded);
};

bool AnyLocation(const std::string &)
{
    return true;
}

#ifndef NNOTES_POSTGRES
/* A library built without the PostgreSQL backend (on Windows, where Debian
 * has no libpq) refuses a server location instead of taking it for a
 * folder. */
bool ServerLocation(const std::string &location)
{
    return IsServerLocation(location);
}

Status NoServerLocate(const std::string &, std::string_view, std::string_view, std::string *)
{
    return ERR_UNSUPPORTED;
}

Status NoServerOpen(const std::string &, std::unique_ptr<Store> *)
{
    return ERR_UNSUPPORTED;
}

Status NoServerCreate(const std::string &, std::string_view, std::string_view, const FillStore *)
{
    return ERR_UNSUPPORTED;
}
#endif

const Backend kBackends[] = {
#ifdef NNOTES_POSTGRES
    {pg::Serves, pg::Locate, pg::OpenAt, pg::Create, nullptr},
#else
    {ServerLocation, NoServerLocate, NoServerOpen, NoServerCreate, nullptr},
#endif
    {AnyLocation, sqlite::Locate, sqlite::OpenAt, sqlite::Create, sqlite::Upgrade},
};

const Backend &BackendFor(const std::string &location)
{
    for (const Backend &b : kBackends)
        if (b.serves(location))
            return b;
    return kBackends[sizeof kBackends / sizeof kBackends[0] - 1];
}

} // namespace

Status OpenStore(const std::string &dataDir, std::string_view server, std::string_view file,
                 std::unique_ptr<Store> *store)
{
    const Backend &backend = BackendFor(dataDir);
    std::string where;
    Status status = backend.locate(dataDir, server, file, &where);
    if (status != NOERROR)
        return status;
    return backend.open(where, store);
}

Status CreateStore(const std::string &dataDir, std::string_view server, std::string_view file,
                   const FillStore *fill)
{
    return BackendFor(dataDir).create(dataDir, server, file, fill);
}

Status UpgradeStore(const std::string &dataDir, std::string_view server, std::string_view file,
                    bool *upgraded)
{
    const Backend &backend = BackendFor(dataDir);
    if (backend.upgrade != nullptr)
        return backend.upgrade(dataDir, server, file, upgraded);
    // A backend without earlier layouts: there is only the database to find.
    *upgraded = false;
    std::string where;
    return backend.locate(dataDir, server, file, &where);
}

Status LocateStore(const std::string &dataDir, std::string_view server, std::string_view file,
                   std::string *location)
{
    // Shown to administrators: never with a password in it.
    Status status = BackendFor(dataDir).locate(dataDir, server, file, location);
    if (status == NOERROR)
        *location = RedactLocation(*location);
    return status;
}

} // namespace nn
