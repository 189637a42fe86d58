/*
 * location.cpp - what kind of place a data location names, and how it is
 * shown without the secrets it may carry.
 */
#include "engine.h"

namespace nn
{

bool IsServerLocation(std::string_view location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string RedactLocation(const std::string &location)
{
    if (!IsServerLocation(location))
        return location;
    std::string shown = location;
    // postgresql://user:secret@host/db: the password sits between the first
    // ':' of the user part and the last '@' before the path or query.
    size_t start = shown.find("://") + 3;
    size_t end = shown.find_first_of("/?", start);
    if (end == std::string::npos)
        end = shown.size();
    size_t at = shown.rfind('@', end);
    if (at != std::string::npos && at >= start) {
        size_t colon = shown.find(':', start);
        if (colon != std::string::npos && colon < at)
            shown.erase(colon, at - colon);
    }
    // ...?password=secret&...: the parameter goes as a whole.
    size_t query = shown.find('?');
    if (query != std::string::npos) {
        std::string kept;
        for (size_t from = query + 1; from <= shown.size();) {
            size_t next = shown.find('&', from);
            if (next == std::string::npos)
                next = shown.size();
            std::string parameter = shown.substr(from, next - from);
            if (parameter.rfind("password=", 0) != 0 && !parameter.empty())
                kept += (kept.empty() ? "" : "&") + parameter;
            from = next + 1;
        }
        shown.erase(query);
        if (!kept.empty())
            shown += "?" + kept;
    }
    return shown;
}

} // namespace nn
