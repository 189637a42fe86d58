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

#include "nnotes.h"
#include "store.h"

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

    /* CreateStore (store.h). */
    Status (*create)(const std::string &location, std::string_view server, std::string_view file,
                     const FillStore *fill);

    /* UpgradeStore (store.h); null for a backend that has no earlier
     * layouts, where upgrading only finds the database. */
    Status (*upgrade)(const std::string &location, std::string_view server, std::string_view file,
                      bool *upgraded);

    /* ListServers, ListDatabases and DropStore (store_admin.h). */
    Status (*listServers)(const std::string &location, std::vector<std::string> *servers);
    Status (*listDatabases)(const std::string &location, std::string_view server,
                            std::vector<std::string> *files);
    Status (*drop)(const std::string &location, std::string_view server, std::string_view file);
};

/* The backend that serves `location`: NOERROR and *ops, or the status that
 * refuses a location whose backend is missing. */
Status BackendFor(const std::string &location, const BackendOps **ops);

/* The backends' records, for the registry. */
const BackendOps *SqliteBackend();

} // namespace nn

#endif
