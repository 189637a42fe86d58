/*
 * pg_backend.cpp - the PostgreSQL backend as a module of its own,
 * libnnotes-postgres.so (nnotes-postgres.dll on Windows): its one exported
 * function hands the library the backend's record (backend.h), and the
 * library lends it the few routines of its own the backend calls, so that
 * the module links nothing of the library and the library links no libpq.
 */
#include "core/backend_module.h"
#include "core/host.h"
#include "postgres/pg_common.h"

#ifndef NNOTES_VERSION
#error "NNOTES_VERSION must name the library's version"
#endif

namespace nn
{

namespace
{

/* The library that loaded the module; set before any operation runs. */
const BackendHost *host = nullptr;

/* The record of the PostgreSQL backend.  Its upgrade adds the stamp index
 * to a schema made before it. */
const BackendOps kOps = {
    .name = "postgres",
    .locate = pg::Locate,
    .open = pg::OpenAt,
    .locateOpen = pg::LocateOpen,
    .create = pg::Create,
    .upgrade = pg::Upgrade,
    .listServers = pg::ListServers,
    .listDatabases = pg::ListDatabases,
    .drop = pg::Drop,
};

const BackendModule kModule = {
    .interfaceVersion = kBackendInterface,
    .version = NNOTES_VERSION,
    .ops = &kOps,
};

} // namespace

/* What the backend calls in the library (host.h), through the host. */
int BusyTimeoutMillis()
{
    return host->busyTimeoutMillis();
}

int ServerTimeoutMillis()
{
    return host->serverTimeoutMillis();
}

int ServerWaitMillis()
{
    return host->serverWaitMillis();
}

int64_t NowMicros()
{
    return host->nowMicros();
}

bool BuildSummary(const std::vector<Item> &items, std::string *out)
{
    return host->buildSummary(items, out);
}

} // namespace nn

/* The module's one exported function (kBackendEntry): keeps the library's
 * host and gives the record, which the library checks before it uses it. */
extern "C" __attribute__((visibility("default"))) const nn::BackendModule *
nnotes_backend_module(const nn::BackendHost *library)
{
    nn::host = library;
    return &nn::kModule;
}
