/*
 * paths.cpp - the syntax of a network path and the rules for server and
 * file names (paths.h).
 */
#include <string.h>

#include "core/paths.h"

namespace nn
{

bool ParseNetPath(std::string_view path, std::string_view *server, std::string_view *file)
{
    size_t bang = path.find("!!");
    if (bang == std::string_view::npos) {
        *server = std::string_view();
        *file = path;
    } else {
        *server = path.substr(0, bang);
        *file = path.substr(bang + 2);
    }
    return ValidServerName(*server) && ValidFileName(*file);
}

static bool ValidName(std::string_view name)
{
    if (name.size() > 255 || name.find("!!") != std::string_view::npos)
        return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

/* A server name may not end in '!': "Alpha!" and "names.nsf" would make
 * "Alpha!!!names.nsf", which reads back as "!names.nsf" on "Alpha".  With
 * that rule and no "!!" in either name, the first "!!" of a network path is
 * always the one BuildNetPath put there, so a path splits into exactly the
 * names it was built from. */
bool ValidServerName(std::string_view name)
{
    return ValidName(name) && (name.empty() || name.back() != '!');
}

bool ValidFileName(std::string_view name)
{
    return !name.empty() && ValidName(name);
}

/* Checks a server name alone as a database is named, measured without
 * reading further than a network path could reach. */
Status CheckServerName(const char *server, std::string_view *s)
{
    if (server == nullptr)
        return ERR_BAD_ARGUMENT;
    size_t serverLength = strnlen(server, MAXPATH);
    if (serverLength >= MAXPATH)
        return ERR_PATH_TOO_LONG;
    *s = std::string_view(server, serverLength);
    return ValidServerName(*s) ? NOERROR : ERR_BAD_ARGUMENT;
}

/* Checks a server and file name pair as a database is named, measured
 * without reading further than a network path could reach; with
 * NamesFirst::Server the server name is checked whole before the pair. */
Status CheckNames(const char *server, const char *file, std::string_view *s, std::string_view *f,
                  NamesFirst first)
{
    if (server == nullptr || file == nullptr)
        return ERR_BAD_ARGUMENT;
    if (first == NamesFirst::Server) {
        Status status = CheckServerName(server, s);
        if (status != NOERROR)
            return status;
    }
    size_t serverLength = strnlen(server, MAXPATH);
    size_t fileLength = strnlen(file, MAXPATH);
    size_t total = serverLength == 0 ? fileLength : serverLength + 2 + fileLength;
    if (total >= MAXPATH)
        return ERR_PATH_TOO_LONG;
    *s = std::string_view(server, serverLength);
    *f = std::string_view(file, fileLength);
    if (!ValidServerName(*s) || !ValidFileName(*f))
        return ERR_BAD_ARGUMENT;
    return NOERROR;
}

} // namespace nn
