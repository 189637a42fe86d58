/*
 * location.cpp - what kind of place a data location names, and how it is
 * shown without the secrets it may carry.
 */
#include <algorithm>

#include "core/location.h"

namespace nn
{

bool IsServerLocation(std::string_view location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

namespace
{

/* The value of the hex digit `c`, or -1. */
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Whether the query parameter name `key` is one that carries a secret, as
 * libpq reads it: percent-decoded ("pass%77ord" is "password"), and here
 * with ASCII case ignored, so that "PASSWORD", which libpq refuses, is not
 * shown either.  A name that does not decode is taken for one. */
bool SecretKey(std::string_view key)
{
    std::string name;
    for (size_t i = 0; i < key.size(); i++) {
        char c = key[i];
        if (c == '%') {
            int high = i + 2 < key.size() ? HexValue(key[i + 1]) : -1;
            int low = high >= 0 ? HexValue(key[i + 2]) : -1;
            if (low < 0)
                return true;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return name == "password" || name == "sslpassword";
}

/* Whether `hosts`, the part of a URI between its user part and its path,
 * is a list of hosts as libpq reads one: host[:port],... where a host is a
 * name, an address or an [IPv6 address] and a port is digits; all of it may
 * be empty (the default host).  "alice:Sec" is not: its port is no number. */
bool HostsParse(std::string_view hosts)
{
    for (size_t from = 0; from <= hosts.size();) {
        size_t comma = std::min(hosts.find(',', from), hosts.size());
        std::string_view host = hosts.substr(from, comma - from);
        size_t portAt = host.size();
        if (!host.empty() && host[0] == '[') {
            size_t close = host.find(']');
            if (close == std::string_view::npos)
                return false;
            portAt = close + 1;
            if (portAt < host.size() && host[portAt] != ':')
                return false;
        } else {
            portAt = std::min(host.find(':'), host.size());
            if (host.substr(0, portAt).find_first_of("[]@") != std::string_view::npos)
                return false;
        }
        if (portAt < host.size() &&
            host.substr(portAt + 1).find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        from = comma + 1;
    }
    return true;
}

} // namespace

std::string RedactLocation(const std::string &location)
{
    static const char kHidden[] = "***"; // in place of what may hold a secret
    if (!IsServerLocation(location))
        return location;
    std::string shown = location;
    // postgresql://user:secret@host/db: libpq takes the user part up to the
    // first '@' before any '/', and the password from its first ':' on.  A
    // password with an '@' of its own that was not percent-encoded goes on
    // to the last '@' before the path or the query: all of it is left out.
    size_t start = shown.find("://") + 3;
    size_t slash = shown.find('/', start);
    size_t at = shown.find('@', start);
    size_t hostStart = start;
    if (at != std::string::npos && at < slash) {
        size_t last = shown.rfind('@', std::min(slash, shown.find('?', start)));
        if (last != std::string::npos && last > at)
            at = last;
        size_t colon = shown.find(':', start);
        if (colon < at) {
            shown.erase(colon, at - colon);
            at = colon;
        }
        hostStart = at + 1;
    }
    // A user part that did not end where libpq ends it (a '/' or a '?' in
    // the password: postgresql://alice:Sec/ret@host/db) leaves a host list
    // that does not parse, or an '@' in the path: then anything between
    // "//" and the last '@' may be a secret, and goes.
    size_t hostEnd = std::min(shown.find('/', hostStart), shown.find('?', hostStart));
    size_t pathAt = hostEnd < shown.size() && shown[hostEnd] == '/'
                        ? shown.rfind('@', shown.find('?', hostEnd))
                        : std::string::npos;
    bool inPath = pathAt != std::string::npos && pathAt > hostEnd;
    bool hostsParse = HostsParse(
        std::string_view(shown).substr(hostStart, std::min(hostEnd, shown.size()) - hostStart));
    if (inPath || !hostsParse) {
        size_t last = hostsParse ? pathAt : shown.rfind('@');
        if (last != std::string::npos && last >= start) {
            shown.replace(start, last - start, kHidden);
            hostStart = start + sizeof kHidden;
        }
    }
    // ...?password=secret&...: each parameter that carries one goes as a
    // whole.
    size_t query = shown.find('?', hostStart);
    if (query != std::string::npos) {
        std::string kept;
        for (size_t from = query + 1; from <= shown.size();) {
            size_t next = shown.find('&', from);
            if (next == std::string::npos)
                next = shown.size();
            std::string_view parameter(shown.data() + from, next - from);
            if (!parameter.empty() && !SecretKey(parameter.substr(0, parameter.find('='))))
                kept += (kept.empty() ? "" : "&") + std::string(parameter);
            from = next + 1;
        }
        shown.erase(query);
        if (!kept.empty())
            shown += "?" + kept;
    }
    return shown;
}

} // namespace nn
