// A PostgreSQL module as another build of the library would make it: the
// entry point answers, with the record of an interface or a version this
// library does not have (FOREIGN_INTERFACE, FOREIGN_VERSION).  Its
// operations are never to be called.
#include "core/backend_module.h"

namespace
{

const nn::BackendOps kOps = {};

const nn::BackendModule kModule = {
    .interfaceVersion = FOREIGN_INTERFACE,
    .version = FOREIGN_VERSION,
    .ops = &kOps,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const nn::BackendModule *
nnotes_backend_module(const nn::BackendHost *)
{
    return &kModule;
}
