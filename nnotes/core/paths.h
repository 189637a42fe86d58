/*
 * paths.h - the syntax of a network path and the names of servers and files
 * (settings.cpp).
 */
#ifndef NNOTES_PATHS_H
#define NNOTES_PATHS_H

#include <string_view>

namespace nn
{

/* Splits "SERVER!!FILE" (or plain "FILE", the local server). */
bool ParseNetPath(std::string_view path, std::string_view *server, std::string_view *file);

/* Server and file names a directory database may have: 1..255 bytes for a
 * file (0..255 for a server), no control bytes, no "!!", and no '!' at the
 * end of a server name, so that a network path splits back into them. */
bool ValidServerName(std::string_view name);
bool ValidFileName(std::string_view name);

} // namespace nn

#endif
