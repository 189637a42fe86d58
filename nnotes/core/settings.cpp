/*
 * settings.cpp - where the data lives, and names as the caller hands them
 * over and reads them.
 */
#include <string.h>

#include "core/location.h"
#include "core/settings.h"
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
    if (os::SettingIsSet("NNOTES_DATA")) {
        // Set, but to nothing (a command substitution that failed, say):
        // no folder, rather than the default in its place.
        *source = NN_DATA_EMPTY_SETTING;
        return "";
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

} // namespace nn
