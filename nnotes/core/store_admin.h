/*
 * store_admin.h - what an administrator asks of the place where directory
 * databases are kept, beyond opening and creating them: which servers and
 * databases there are, and removing a database.
 *
 * The backend is chosen by the data location (BackendFor, backend.h), and
 * these calls go to its record.  Every function returns a Status as the API
 * reports it and never throws.
 */
#ifndef NNOTES_STORE_ADMIN_H
#define NNOTES_STORE_ADMIN_H

#include <string>
#include <string_view>
#include <vector>

#include "nnotes.h"

namespace nn
{

/* The servers of the data location, in name order (ASCII case ignored);
 * none when nothing has been created there yet. */
Status ListServers(const std::string &dataDir, std::vector<std::string> *servers);

/* The file names of the databases of `server`, in name order;
 * ERR_UNKNOWN_SERVER when there is no such server. */
Status ListDatabases(const std::string &dataDir, std::string_view server,
                     std::vector<std::string> *files);

/* Removes the database from the catalogue, then its file; the server goes
 * with its last database.  Programs that still have the database open keep
 * reading what they had; what they store afterwards is lost. */
Status DropStore(const std::string &dataDir, std::string_view server, std::string_view file);

} // namespace nn

#endif
