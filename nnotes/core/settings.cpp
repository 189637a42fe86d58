/*
 * settings.cpp - where the data lives, how long to wait for locks, the clock,
 * and the rules for server, file and item names.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>

#include "core/clock.h"
#include "core/location.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/values.h"
#include "nnotes_admin.h"
#include "os/os.h"

namespace nn
{

std::string ResolveDataDirectory(int *source)
{
    std::string data = os::Setting("NNOTES_DATA");
    if (!data.empty()) {
        *source = NN_DATA_FROM_SETTING;
        // A server URI is a location of its own, not a path.
        return IsServerLocation(data) ? data : os::Absolute(data);
    }
    *source = os::DefaultIsUnderXdg() ? NN_DATA_FROM_XDG : NN_DATA_FROM_HOME;
    return os::DefaultDataDirectory();
}

const char *CallerName(const char *name, std::string *hold)
{
    if (name == nullptr || os::CallerUsesUtf8())
        return name;
    // Far more than any name or path may have: what is longer is refused
    // as too long all the same.
    *hold = os::FromCaller(name, strnlen(name, 16 * MAXPATH));
    return hold->c_str();
}

std::string ToCallerName(const std::string &name)
{
    return os::CallerUsesUtf8() ? name : os::ToCaller(name.data(), name.size());
}

int BusyTimeoutMillis()
{
    std::string setting = os::Setting("NNOTES_BUSY_TIMEOUT");
    if (setting.empty())
        return 5000;
    const char *text = setting.c_str();
    char *end = nullptr;
    long ms = strtol(text, &end, 10);
    if (end == text || *end != '\0' || ms < 0)
        return 5000;
    return ms > 600000 ? 600000 : static_cast<int>(ms);
}

namespace
{

/* The setting `name` as a whole number of seconds from 0 to 3600, or
 * `fallback` when it is unset or not such a number. */
int SecondsSetting(const char *name, int fallback)
{
    std::string setting = os::Setting(name);
    const char *text = setting.c_str();
    char *end = nullptr;
    long seconds = strtol(text, &end, 10);
    if (setting.empty() || end == text || *end != '\0' || seconds < 0)
        return fallback;
    return seconds > 3600 ? 3600 : static_cast<int>(seconds);
}

} // namespace

int ServerTimeoutMillis()
{
    int ms = SecondsSetting("NNOTES_SERVER_TIMEOUT", 30) * 1000;
    int floor = BusyTimeoutMillis() + 1000;
    return ms < floor ? floor : ms;
}

int ServerWaitMillis()
{
    return SecondsSetting("NNOTES_SERVER_WAIT", 0) * 1000;
}

int64_t NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

bool ValidItemName(const char *name, size_t *length)
{
    if (name == nullptr)
        return false;
    size_t n = strnlen(name, 256);
    if (length != nullptr)
        *length = n;
    return n >= 1 && n <= 255;
}

bool ValidValue(uint16_t type, const unsigned char *value, size_t length)
{
    if (length > MAXTEXTVALUE)
        return false;
    switch (type) {
    case TYPE_TEXT:
        return true;
    case TYPE_NUMBER:
        return length == 8;
    case TYPE_TEXT_LIST: {
        if (length < 2)
            return false;
        size_t count = value[0] | static_cast<size_t>(value[1]) << 8;
        if (2 + 2 * count > length)
            return false;
        size_t total = 2 + 2 * count;
        for (size_t i = 0; i < count; i++)
            total += value[2 + 2 * i] | static_cast<size_t>(value[3 + 2 * i]) << 8;
        return total == length;
    }
    default:
        return false;
    }
}

static unsigned char Fold(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

} // namespace nn
