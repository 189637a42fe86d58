/*
 * host.cpp - what the library gives its backends (host.h): the busy timeout
 * from the settings, the wall clock, and the summary buffer of a note.
 */
#include <stdlib.h>

#include <chrono>

#include "core/host.h"
#include "core/summary.h"
#include "os/os.h"

namespace nn
{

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

bool BuildSummary(const std::vector<Item> &items, std::string *out)
{
    out->resize(MAXSUMMARY);
    SummaryBuilder builder;
    builder.Start(reinterpret_cast<unsigned char *>(out->data()));
    for (const Item &item : items)
        if (item.summary)
            builder.Add(item.name.data(), static_cast<uint32_t>(item.name.size()), item.type,
                        reinterpret_cast<const unsigned char *>(item.value.data()),
                        static_cast<uint32_t>(item.value.size()));
    bool fits = builder.Finish() != nullptr;
    out->resize(builder.length);
    return fits;
}

} // namespace nn
