/*
 * pg_backend.cpp - the PostgreSQL backend's record for the registry
 * (backend.h): a data location that is a postgresql:// URI, every directory
 * database in the tables of one schema.
 */
#include "backend.h"
#include "pg_common.h"

namespace nn
{

/* The record of the PostgreSQL backend.  It has no earlier layouts to
 * upgrade. */
const BackendOps *PostgresBackend()
{
    static const BackendOps ops = {
        .name = "postgres",
        .locate = pg::Locate,
        .open = pg::OpenAt,
        .create = pg::Create,
        .upgrade = nullptr,
        .listServers = pg::ListServers,
        .listDatabases = pg::ListDatabases,
        .drop = pg::Drop,
    };
    return &ops;
}

} // namespace nn
