/*
 * backend.h - the one record of operations a backend gives the rest of the
 * library, and the registry that picks the backend of a data location.
 *
 * The API layer, the administration calls and the copy reach a backend only
 * through its BackendOps: finding a database, opening, creating and
 * upgrading one, the catalogue's listings and dropping a database.  An open
 * database is then a Store (store.h).
 *
 * The registry (backends.cpp) is one table: each line names the locations a
 * backend claims and how to get its record, built into the library or
 * loaded as a module the first time a location of it is used
 * (backend_module.cpp).  The first line that claims a location serves it;
 * a claimed location whose backend is not there is refused there, once for
 * every call.  The SQLite backend (sqlite_backend.cpp) claims every location
 * that no other line claims: a folder.
 *
 * Every operation returns a Status as the API reports it and never throws.
 */
#ifndef NNOTES_BACKEND_H
#define NNOTES_BACKEND_H

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "nnotes.h"

namespace nn
{

struct BackendOps {
    /* Short name for messages and tests: "sqlite", "postgres". */
    const char *name;

    /* Finds the database `file` of `server` in the location; *where names
     * it for `open` (a file path, or a URI with the database's row). */
    Status (*locate)(const std::string &location, std::string_view server, std::string_view file,
                     std::string *where);

    /* Opens what `locate` found; opening never creates anything. */
    Status (*open)(const std::string &where, std::unique_ptr<Store> *store);
    /* Finds and opens at once, where a backend does it with less work than
     * `locate` and then `open` (the PostgreSQL one reads the database's
     * times with its row, for the store's first Times); null where not. */
    Status (*locateOpen)(const std::string &location, std::string_view server,
                         std::string_view file, std::unique_ptr<Store> *store);

    /* CreateStore (stores.h). */
    Status (*create)(const std::string &location, std::string_view server, std::string_view file,
                     const FillStore *fill);

    /* UpgradeStore (stores.h); null for a backend that has no earlier
     * layouts, where upgrading only finds the database. */
    Status (*upgrade)(const std::string &location, std::string_view server, std::string_view file,
                      bool *upgraded);

    /* ListServers, ListDatabases and DropStore (store_admin.h). */
    Status (*listServers)(const std::string &location, std::vector<std::string> *servers);
    Status (*listDatabases)(const std::string &location, std::string_view server,
                            std::vector<std::string> *files);
    Status (*drop)(const std::string &location, std::string_view server, std::string_view file);
};

/* --- backends built apart from the library, as modules --- */

/* Raised whenever this file, store.h or what they use changes shape: a
 * module is only taken from a library of the same interface and version. */
constexpr uint32_t kBackendInterface = 4;

/* What the library lends a module: the routines of its own the backend
 * calls (settings.h, clock.h, summary.h), so that the module links nothing of the library. */
struct BackendHost {
    int (*busyTimeoutMillis)();
    int64_t (*nowMicros)();
    bool (*buildSummary)(const std::vector<Item> &items, std::string *out);
    int (*serverTimeoutMillis)();
    int (*serverWaitMillis)();
};

/* What a module's one exported function gives back. */
struct BackendModule {
    uint32_t interfaceVersion; /* kBackendInterface of the module's build */
    const char *version;       /* the library version it was built with */
    const BackendOps *ops;
};

/* The module's one exported function, by the name in kBackendEntry: its
 * record, the host kept for the calls that follow. */
using BackendEntry = const BackendModule *(*)(const BackendHost *host);
constexpr const char *kBackendEntry = "nnotes_backend_module";

/* The record of the backend module `base` ("nnotes-postgres"), loaded on
 * the first call: from the file the setting `setting` names when it is set,
 * else from the file of that name beside this library.  Null when there is
 * none, it is no module, or it is one of another build; the next call tries
 * again. */
const BackendOps *LoadBackendModule(const char *base, const char *setting);

/* The backend that serves `location`: NOERROR and *ops, or the status that
 * refuses a location whose backend is missing. */
Status BackendFor(const std::string &location, const BackendOps **ops);

/* The backends' records, for the registry. */
const BackendOps *SqliteBackend();

} // namespace nn

#endif
