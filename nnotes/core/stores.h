/*
 * stores.h - the calls above the backends, by data location: opening,
 * creating, upgrading and finding a directory database by server and file
 * name, and what an administrator asks of the place where the databases are
 * kept (which servers and databases there are, removing a database).  Each
 * goes to the record of the backend that serves the location (stores.cpp).
 */
#ifndef NNOTES_STORES_H
#define NNOTES_STORES_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "nnotes.h"

namespace nn
{

/* Opens the directory database `file` of `server` under `dataDir`; opening
 * never creates anything. */
Status OpenStore(const std::string &dataDir, std::string_view server, std::string_view file,
                 std::unique_ptr<Store> *store);

/* Creates the database, the server too when it is new, and the data
 * directory and its catalogue when they are missing.  With `fill`, the
 * creation and the fill are one: no one else finds the database until the
 * fill returned NOERROR and its batch committed, and on any failure nothing
 * of it is left (ERR_DB_EXISTS comes before the fill is called).  Until
 * then other creations in the data location wait for it, ERR_DB_BUSY once
 * they have waited the busy timeout. */
Status CreateStore(const std::string &dataDir, std::string_view server, std::string_view file,
                   const FillStore *fill = nullptr);

/* Brings a database made by an earlier version of the library to the
 * current layout, all or nothing; *upgraded is false when it was current. */
Status UpgradeStore(const std::string &dataDir, std::string_view server, std::string_view file,
                    bool *upgraded);

/* Where the database lives, for administrators (a file path). */
Status LocateStore(const std::string &dataDir, std::string_view server, std::string_view file,
                   std::string *location);

/* The servers of the data location, in name order (ASCII case ignored);
 * ERR_NO_DIRECTORY when nothing has been created there yet. */
Status ListServers(const std::string &dataDir, std::vector<std::string> *servers);

/* The file names of the databases of `server`, in name order;
 * ERR_UNKNOWN_SERVER when there is no such server, ERR_NO_DIRECTORY when
 * nothing has been created there yet. */
Status ListDatabases(const std::string &dataDir, std::string_view server,
                     std::vector<std::string> *files);

/* Removes the database from the catalogue, then its file; the server goes
 * with its last database.  Programs that still have the database open keep
 * reading what they had; what they store afterwards is lost. */
Status DropStore(const std::string &dataDir, std::string_view server, std::string_view file);

} // namespace nn

#endif
