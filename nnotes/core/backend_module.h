/*
 * backend_module.h - a backend built apart from the library, as a module of
 * its own (the PostgreSQL backend): the one function the module exports,
 * what it gives back, and the loading of it (backend_module.cpp), so that a
 * program that never uses the backend never loads it or the libraries
 * behind it.  The module is lent what it calls in the library (host.h).
 */
#ifndef NNOTES_BACKEND_MODULE_H
#define NNOTES_BACKEND_MODULE_H

#include <stdint.h>

#include "core/backend.h"
#include "core/host.h"

namespace nn
{

/* Raised whenever this file, backend.h, store.h, host.h or what they use
 * changes shape: a module is only taken from a library of the same
 * interface and version. */
constexpr uint32_t kBackendInterface = 5;

/* What a module's one exported function gives back. */
struct BackendModule {
    uint32_t interfaceVersion; /* kBackendInterface of the module's build */
    const char *version;       /* the library version it was built with */
    const BackendOps *ops;
};

/* The module's one exported function, by the name in kBackendEntry: its
 * record, the host (host.h) kept for the calls that follow. */
using BackendEntry = const BackendModule *(*)(const BackendHost *host);
constexpr const char *kBackendEntry = "nnotes_backend_module";

/* The record of the backend module `base` ("nnotes-postgres"), loaded on
 * the first call: from the file the setting `setting` names when it is set,
 * else from the file of that name beside this library.  Null when there is
 * none, it is no module, or it is one of another build; the next call tries
 * again. */
const BackendOps *LoadBackendModule(const char *base, const char *setting);

} // namespace nn

#endif
