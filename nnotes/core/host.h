/*
 * host.h - the whole of what a backend may call in the core, built into the
 * library or loaded as a module: the busy timeout, the clocks and the
 * summary buffer of a note.  A backend implements store.h and backend.h and
 * includes nothing else of core/.
 *
 * In the library these are host.cpp's.  A module links nothing of the
 * library: its own definitions of them call through the BackendHost record
 * the library lends it when it loads the module (backend_module.cpp; the
 * PostgreSQL module's are in pg_backend.cpp).
 */
#ifndef NNOTES_HOST_H
#define NNOTES_HOST_H

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/store.h"

namespace nn
{

/* How long a call waits for a lock held by another connection, in
 * milliseconds (NNOTES_BUSY_TIMEOUT, default 5000). */
int BusyTimeoutMillis();

/* Microseconds since 1970-01-01 UTC: the wall clock that stamps notes and
 * databases. */
int64_t NowMicros();

/* The summary buffer of a note: its summary items in order.  False, and
 * `out` incomplete, when they do not fit in MAXSUMMARY bytes. */
bool BuildSummary(const std::vector<Item> &items, std::string *out);

/* Microseconds on a clock that never goes back, for deadlines and the time
 * a wait took; inline, so that a module has it without the host. */
inline int64_t MonotonicMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The routines above as the library lends them to a module. */
struct BackendHost {
    int (*busyTimeoutMillis)();
    int64_t (*nowMicros)();
    bool (*buildSummary)(const std::vector<Item> &items, std::string *out);
};

} // namespace nn

#endif
