/*
 * stores.cpp - every call that goes to a backend: opening, creating,
 * upgrading and finding a directory database, the catalogue's listings and
 * dropping a database.  Each goes to the record of the backend that serves
 * the data location (BackendFor, backend.cpp); nothing else in the library
 * calls a backend's record.
 */
#include "core/stores.h"
#include "core/backend.h"
#include "core/location.h"

namespace nn
{

Status OpenStore(const std::string &dataDir, std::string_view server, std::string_view file,
                 std::unique_ptr<Store> *store)
{
    const BackendOps *backend = nullptr;
    Status status = BackendFor(dataDir, &backend);
    if (status != NOERROR)
        return status;
    if (backend->locateOpen != nullptr)
        return backend->locateOpen(dataDir, server, file, store);
    std::string where;
    if ((status = backend->locate(dataDir, server, file, &where)) != NOERROR)
        return status;
    return backend->open(where, store);
}

Status CreateStore(const std::string &dataDir, std::string_view server, std::string_view file,
                   const FillStore *fill)
{
    const BackendOps *backend = nullptr;
    Status status = BackendFor(dataDir, &backend);
    if (status != NOERROR)
        return status;
    return backend->create(dataDir, server, file, fill);
}

Status UpgradeStore(const std::string &dataDir, std::string_view server, std::string_view file,
                    bool *upgraded)
{
    const BackendOps *backend = nullptr;
    Status status = BackendFor(dataDir, &backend);
    if (status != NOERROR)
        return status;
    if (backend->upgrade != nullptr)
        return backend->upgrade(dataDir, server, file, upgraded);
    // A backend without earlier layouts: there is only the database to find.
    *upgraded = false;
    std::string where;
    return backend->locate(dataDir, server, file, &where);
}

Status LocateStore(const std::string &dataDir, std::string_view server, std::string_view file,
                   std::string *location)
{
    const BackendOps *backend = nullptr;
    Status status = BackendFor(dataDir, &backend);
    if (status != NOERROR)
        return status;
    // Shown to administrators: never with a password in it.
    status = backend->locate(dataDir, server, file, location);
    if (status == NOERROR)
        *location = RedactLocation(*location);
    return status;
}

Status ListServers(const std::string &dataDir, std::vector<std::string> *servers)
{
    const BackendOps *backend = nullptr;
    Status status = BackendFor(dataDir, &backend);
    return status != NOERROR ? status : backend->listServers(dataDir, servers);
}

Status ListDatabases(const std::string &dataDir, std::string_view server,
                     std::vector<std::string> *files)
{
    const BackendOps *backend = nullptr;
    Status status = BackendFor(dataDir, &backend);
    return status != NOERROR ? status : backend->listDatabases(dataDir, server, files);
}

Status DropStore(const std::string &dataDir, std::string_view server, std::string_view file)
{
    const BackendOps *backend = nullptr;
    Status status = BackendFor(dataDir, &backend);
    return status != NOERROR ? status : backend->drop(dataDir, server, file);
}

} // namespace nn
