/*
 * POSIX side: one build, one registry view. A module of another word size
 * simply fails to load, as any module the loader cannot take does.
 * Implementation here must contain only POSIX specific code.
 */
#include "Platform.h"

extern "C" {

int PlatformBuildBits(void)
{
    return (int)sizeof(void*) * 8;
}

int PlatformImageBits(const char*)
{
    return 0;
}

int PlatformOtherViewHasServer(const char*)
{
    return 0;
}

int PlatformSelectRegistryView(int other)
{
    return !other;
}

const char* PlatformBuildName(int)
{
    return "tavrin";
}

// One build: no other is ever named.
void PlatformNameBuilds(const char*, const char*)
{
}

int PlatformRunOtherBuild(char**, int, const char*)
{
    return -1;
}

}
