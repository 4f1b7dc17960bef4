/*
 * POSIX side: the file arguments are the bytes the user gave, with no code
 * page between them and the tool. Implementation here must contain only
 * POSIX specific code.
 */
#include "Platform.h"

extern "C" {

int PlatformArgumentIsExact(int, const char*, char*, size_t)
{
    return 1;
}

}
