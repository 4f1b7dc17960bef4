#include "unit/platform/TestRegistry.h"

#include <process.h>

namespace testplatform {

// Each test's keys lie under a base of its own in the real registry, which
// the test removes; there is nothing to set up around it.
bool UseScratchRegistry()
{
    return true;
}

void ReleaseScratchRegistry()
{
}

long ProcessId()
{
    return (long)_getpid();
}

} // namespace testplatform
