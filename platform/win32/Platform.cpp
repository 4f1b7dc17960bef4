/*
 * Windows side of the platform layer. Implementation here must contain only
 * Win32 specific code; everything else the project needs from Windows is
 * the SDK itself, reached through Platform.h.
 */
#include "Platform.h"

extern "C" {

void PlatformStartProcess(void)
{
}

const char kPlatformDirSeparator = '\\';

int PlatformIsSwitchChar(char c)
{
    return c == '-' || c == '/';
}

}
