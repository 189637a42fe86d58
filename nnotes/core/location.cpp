/*
 * location.cpp - what kind of place a data location names, how it is
 * shown without the secrets it may carry, and the values of libpq's
 * options that it would refuse before it connects.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <map>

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

namespace
{

/* An option of libpq that takes one of a few words, and which libpq 15
 * checks before it connects ("invalid sslmode value"): its name, its
 * environment variable, the words, and whether letter case counts and ""
 * is taken (as no value). */
struct WordOption {
    const char *name;
    const char *variable;
    const char *words[7];
    bool anyCase;
    bool emptyTaken;
};

const WordOption kWordOptions[] = {
    {"sslmode",
     "PGSSLMODE",
     {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"},
     false,
     false},
    {"gssencmode", "PGGSSENCMODE", {"disable", "prefer", "require"}, false, false},
    {"channel_binding", "PGCHANNELBINDING", {"disable", "prefer", "require"}, false, false},
    {"target_session_attrs",
     "PGTARGETSESSIONATTRS",
     {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"},
     false,
     false},
    {"ssl_min_protocol_version",
     "PGSSLMINPROTOCOLVERSION",
     {"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"},
     true,
     true},
    {"ssl_max_protocol_version",
     "PGSSLMAXPROTOCOLVERSION",
     {"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"},
     true,
     true},
};

/* Whether `a` and `b` are the same with ASCII letter case ignored. */
bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

/* Whether libpq takes `value` for `option`. */
bool Takes(const WordOption &option, std::string_view value)
{
    if (value.empty())
        return option.emptyTaken;
    for (const char *word : option.words)
        if (word != nullptr && (option.anyCase ? SameIgnoringCase(value, word) : value == word))
            return true;
    return false;
}

/* "disable, prefer or require", with what else the option takes. */
std::string TakenWords(const WordOption &option)
{
    size_t count = 0;
    while (count < std::size(option.words) && option.words[count] != nullptr)
        count++;
    std::string text;
    for (size_t i = 0; i < count; i++)
        text += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + option.words[i];
    if (option.anyCase)
        text += ", in any letter case";
    if (option.emptyTaken)
        text += ", or empty";
    return text;
}

/* `text` with its %XX escapes decoded, as libpq decodes a URI's query; false
 * for an escape libpq refuses (not two hex digits, or %00). */
bool Unescaped(std::string_view text, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low < 0 || (high == 0 && low == 0))
            return false;
        *out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

/* The query parameters of a server URI, decoded, the last of a name
 * winning as in libpq.  A parameter libpq cannot read is left out: libpq
 * refuses the whole URI for it. */
std::map<std::string, std::string> QueryParameters(std::string_view uri)
{
    std::map<std::string, std::string> parameters;
    // The user part, up to an '@' before any '/', may hold a '?'.
    size_t start = uri.find("://") + 3;
    size_t end = uri.find_first_of("@/", start);
    if (end != std::string_view::npos && uri[end] == '@')
        start = end + 1;
    size_t query = uri.find('?', start);
    if (query == std::string_view::npos)
        return parameters;
    for (size_t from = query + 1; from <= uri.size();) {
        size_t next = std::min(uri.find('&', from), uri.size());
        std::string_view parameter = uri.substr(from, next - from);
        from = next + 1;
        size_t equals = parameter.find('=');
        std::string key, value;
        if (equals == std::string_view::npos ||
            parameter.find('=', equals + 1) != std::string_view::npos ||
            !Unescaped(parameter.substr(0, equals), &key) ||
            !Unescaped(parameter.substr(equals + 1), &value))
            continue;
        // libpq reads ssl=true as sslmode=require.
        if (key == "ssl" && value == "true") {
            key = "sslmode";
            value = "require";
        }
        parameters[key] = value;
    }
    return parameters;
}

/* The options a location gives: its URI's decoded query parameters, and
 * whether the environment's values count (the URI names no service, nor
 * does PGSERVICE: a service's values come before the environment's, and
 * are libpq's to read). */
struct GivenOptions {
    std::map<std::string, std::string> parameters;
    bool environment = true;
};

/* The value `given` has for `option`, with its name as a message shows
 * it ("sslmode \"x\"", or "PGSSLMODE \"x\" (sslmode)"); false when it has
 * none. */
bool ValueOf(const GivenOptions &given, const WordOption &option, std::string *value,
             std::string *named)
{
    auto in = given.parameters.find(option.name);
    if (in != given.parameters.end()) {
        *value = in->second;
        *named = std::string(option.name) + " \"" + *value + "\"";
        return true;
    }
    const char *set = given.environment ? getenv(option.variable) : nullptr;
    if (set == nullptr)
        return false;
    *value = set;
    *named = std::string(option.variable) + " \"" + *value + "\" (" + option.name + ")";
    return true;
}

/* `text` with ASCII letters in lower case. */
std::string Lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

/* The TLS versions as a range, which libpq refuses when its lowest is above
 * its highest (TLSv1.2 the lowest where none is given): what is wrong, or
 * "".  The versions themselves are known to be ones libpq takes. */
std::string RefusedRange(const GivenOptions &given, const WordOption &lowest,
                         const WordOption &highest)
{
    std::string low, lowNamed, high, highNamed;
    if (!ValueOf(given, highest, &high, &highNamed) || high.empty())
        return "";
    if (!ValueOf(given, lowest, &low, &lowNamed)) {
        if (!given.environment) // a service may give it
            return "";
        low = "TLSv1.2";
        lowNamed = std::string(lowest.name) + " \"" + low + "\" (libpq's default)";
    }
    if (low.empty() || Lower(low) == "tlsv1" ||
        (Lower(high) != "tlsv1" && Lower(low) <= Lower(high)))
        return "";
    return highNamed + " is below " + lowNamed + ", a range libpq does not take";
}

} // namespace

std::string RefusedOption(const std::string &location)
{
    if (!IsServerLocation(location))
        return "";
    GivenOptions given;
    given.parameters = QueryParameters(location);
    const char *service = getenv("PGSERVICE");
    given.environment =
        given.parameters.count("service") == 0 && (service == nullptr || service[0] == '\0');
    const WordOption *lowest = nullptr, *highest = nullptr;
    for (const WordOption &option : kWordOptions) {
        std::string value, named;
        if (ValueOf(given, option, &value, &named) && !Takes(option, value))
            return named + " is not one of the values libpq takes: " + TakenWords(option);
        if (strcmp(option.name, "ssl_min_protocol_version") == 0)
            lowest = &option;
        else if (strcmp(option.name, "ssl_max_protocol_version") == 0)
            highest = &option;
    }
    return lowest != nullptr && highest != nullptr ? RefusedRange(given, *lowest, *highest) : "";
}

} // namespace nn
