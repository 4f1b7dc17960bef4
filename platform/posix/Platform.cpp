/*
 * POSIX side of the platform layer: what differs from Windows beyond the
 * Win32 names. Implementation here must contain only POSIX specific code.
 */
#include "Platform.h"

#include "regstore/SqliteStore.h"

extern "C" {

void PlatformStartProcess(void)
{
    regdb::SetUpProcess();
}

const char kPlatformDirSeparator = '/';

// "/" begins an absolute path here, so it cannot also begin an option.
int PlatformIsSwitchChar(char c)
{
    return c == '-';
}

// The store keeps names and data as the bytes they were given.
int PlatformRegistryTextExact(void)
{
    return 1;
}

}
