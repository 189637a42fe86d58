// Runs a call of the library in a child process, for the tests whose cases
// may block, loop, crash, or need limits or an identity the test process
// must keep out of.
#ifndef SSODIR_TESTS_ENGINE_IN_CHILD_H
#define SSODIR_TESTS_ENGINE_IN_CHILD_H

#include <functional>
#include <string>

#include "nnotes.h"

constexpr int kChildSeconds = 30; // far more than any case needs; one that blocks takes for ever

// What `call` returned in a forked child, as Hex gives a status, or how the
// child ended when it gave no status within kChildSeconds.
std::string InChild(const std::function<Status()> &call);

#endif
