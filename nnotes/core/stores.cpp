/*
 * stores.cpp - opening, creating, upgrading and finding a directory database:
 * each call goes to the record of the backend that serves the data location
 * (BackendFor, backend.cpp).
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

} // namespace nn
