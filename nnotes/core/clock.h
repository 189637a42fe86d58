/*
 * clock.h - the clocks of the library: the wall clock that stamps notes and
 * databases (settings.cpp), and the monotonic clock that measures waits.
 */
#ifndef NNOTES_CLOCK_H
#define NNOTES_CLOCK_H

#include <stdint.h>

#include <chrono>

namespace nn
{

/* Microseconds since 1970-01-01 UTC. */
int64_t NowMicros();

/* Microseconds on a clock that never goes back, for deadlines and the time
 * a wait took; inline, so that a backend built as a module has it too. */
inline int64_t MonotonicMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace nn

#endif
