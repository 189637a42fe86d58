/*
 * clock.h - the wall clock that stamps notes and databases (settings.cpp).
 */
#ifndef NNOTES_CLOCK_H
#define NNOTES_CLOCK_H

#include <stdint.h>

namespace nn
{

/* Microseconds since 1970-01-01 UTC. */
int64_t NowMicros();

} // namespace nn

#endif
