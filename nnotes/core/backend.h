/*
 * backend.h - the one record of operations a backend gives the rest of the
 * library, and the registry that picks the backend of a data location.
 *
 * The API layer, the administration calls and the copy reach a backend only
 * through its BackendOps: finding a database, opening, creating and
 * upgrading one, the catalogue's listings and dropping a database.  An open
 * database is then a Store (store.h).
 *
 * The registry (backend.cpp) is one table: each line names the locations a
 * backend claims and how to get its record, built into the library or
 * loaded as a module the first time a location of it is used
 * (backend_module.h).  The first line that claims a location serves it;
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

    /* ListServers, ListDatabases and DropStore (stores.h). */
    Status (*listServers)(const std::string &location, std::vector<std::string> *servers);
    Status (*listDatabases)(const std::string &location, std::string_view server,
                            std::vector<std::string> *files);
    Status (*drop)(const std::string &location, std::string_view server, std::string_view file);
};

/* The backend that serves `location`: NOERROR and *ops, or the status that
 * refuses a location whose backend is missing, or one that the backend
 * would refuse before it reaches anything (a value libpq refuses). */
Status BackendFor(const std::string &location, const BackendOps **ops);

/* The records of the backends built into the library, for the registry:
 * each backend's *_backend.cpp gives its own. */
const BackendOps *SqliteBackend();

} // namespace nn

#endif
