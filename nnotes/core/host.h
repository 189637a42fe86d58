/*
 * host.h - the whole of what a backend may call in the core, built into the
 * library or loaded as a module: the busy timeout, the bounds of a wait on
 * a database server, the clocks and the summary buffer of a note.  A backend implements store.h and
 * backend.h and includes nothing else of core/.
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

/* How long a call waits for a database server that has stopped answering
 * in the middle of a statement, in milliseconds (NNOTES_SERVER_TIMEOUT, in
 * seconds, default 30), never less than the busy timeout and a second, so
 * that a wait for a lock is never cut short. */
int ServerTimeoutMillis();

/* How long connecting goes on trying while no server of the location
 * accepts the session (a failover that has not found its new leader yet),
 * in milliseconds (NNOTES_SERVER_WAIT, in seconds, default 0: one try). */
int ServerWaitMillis();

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
    int (*serverTimeoutMillis)();
    int (*serverWaitMillis)();
};

} // namespace nn

#endif
