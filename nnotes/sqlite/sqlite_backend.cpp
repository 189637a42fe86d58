/*
 * sqlite_backend.cpp - the SQLite backend's record for the registry
 * (backend.h): a data location that is a folder, with its catalogue and one
 * file per directory database.
 */
#include "core/backend.h"
#include "sqlite/sqlite_common.h"

namespace nn
{

/* The record of the SQLite backend, built into the library. */
const BackendOps *SqliteBackend()
{
    static const BackendOps ops = {
        .name = "sqlite",
        .locate = sqlite::Locate,
        .open = sqlite::OpenAt,
        .locateOpen = nullptr, // its open reads the times itself
        .create = sqlite::Create,
        .upgrade = sqlite::Upgrade,
        .listServers = sqlite::ListServers,
        .listDatabases = sqlite::ListDatabases,
        .drop = sqlite::Drop,
    };
    return &ops;
}

} // namespace nn
