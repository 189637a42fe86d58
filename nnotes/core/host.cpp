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
