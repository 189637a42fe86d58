/*
 * paths.h - the syntax of a network path and the names of servers and files
 * (paths.cpp).
 */
#ifndef NNOTES_PATHS_H
#define NNOTES_PATHS_H

#include <string_view>

#include "nnotes.h"

namespace nn
{

/* Splits "SERVER!!FILE" (or plain "FILE", the local server). */
bool ParseNetPath(std::string_view path, std::string_view *server, std::string_view *file);

/* Server and file names a directory database may have: 1..255 bytes for a
 * file (0..255 for a server), no control bytes, no "!!", and no '!' at the
 * end of a server name, so that a network path splits back into them. */
bool ValidServerName(std::string_view name);
bool ValidFileName(std::string_view name);

/* Which fault of a name pair CheckNames reports when it has two: the
 * length of the pair (the API's calls and the admin calls on one database)
 * or a wrong server name (the catalogue's calls). */
enum class NamesFirst { Length, Server };

/* Checks a server and file name pair as a database is named, measured
 * without reading further than a network path could reach: ERR_BAD_ARGUMENT
 * for a null or invalid name, ERR_PATH_TOO_LONG for a pair whose network
 * path would not fit in MAXPATH.  *s and *f then view the two names. */
Status CheckNames(const char *server, const char *file, std::string_view *s, std::string_view *f,
                  NamesFirst first = NamesFirst::Length);

/* Checks a server name alone as CheckNames does (a name of MAXPATH bytes
 * or more is ERR_PATH_TOO_LONG); *s then views it. */
Status CheckServerName(const char *server, std::string_view *s);

} // namespace nn

#endif
