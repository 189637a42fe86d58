// Built by the test engine_headers_are_private only, which expects it not to
// compile: a program that links libnnotes reaches its public headers
// (nnotes_admin.h, which includes nnotes.h) and none of the engine's own.
#include "nnotes_admin.h"

// Only reached once the public header was found.
#include "core/store.h"

int main()
{
    return NOERROR;
}
