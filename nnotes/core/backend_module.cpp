/*
 * backend_module.cpp - loading a backend that is built as a module of its
 * own (the PostgreSQL backend, libnnotes-postgres.so or nnotes-postgres.dll),
 * so that a program that never uses it never loads it or the libraries
 * behind it.
 */
#include <string.h>

#include <map>
#include <mutex>

#include "core/backend_module.h"
#include "core/host.h"
#include "os/os.h"

#ifndef NNOTES_VERSION
#error "NNOTES_VERSION must name the library's version"
#endif

namespace nn
{

namespace
{

/* What every module is lent. */
const BackendHost kHost = {
    .busyTimeoutMillis = BusyTimeoutMillis,
    .nowMicros = NowMicros,
    .buildSummary = BuildSummary,
    .serverTimeoutMillis = ServerTimeoutMillis,
    .serverWaitMillis = ServerWaitMillis,
};

/* The module's record when it is one of this build, else null. */
const BackendOps *Load(const std::string &path)
{
    auto entry = reinterpret_cast<BackendEntry>(os::LoadModuleFunction(path, kBackendEntry));
    if (entry == nullptr)
        return nullptr;
    const BackendModule *module = entry(&kHost);
    if (module == nullptr || module->interfaceVersion != kBackendInterface ||
        module->version == nullptr || strcmp(module->version, NNOTES_VERSION) != 0)
        return nullptr;
    return module->ops;
}

} // namespace

const BackendOps *LoadBackendModule(const char *base, const char *setting)
{
    // Each module once per process; a failure is not kept, so that a module
    // installed meanwhile is found by the next call.
    static std::mutex loading;
    static std::map<std::string, const BackendOps *> loaded;
    std::lock_guard<std::mutex> hold(loading);
    const BackendOps *&ops = loaded[base];
    if (ops != nullptr)
        return ops;
    std::string path = os::Setting(setting);
    if (path.empty()) {
        std::string folder = os::LibraryFolder();
        std::string file = os::ModuleFileName(base);
        path = folder.empty() ? file : os::Join(folder, file);
    }
    ops = Load(path);
    return ops;
}

} // namespace nn
