/*
 * POSIX side: what a path names. A shared object names its dependencies
 * itself (with their search path), so the loader here has no search
 * directories or known modules of the Windows kind. Implementation here
 * must contain only POSIX specific code.
 */
#include "Platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {

enum PlatformFileKind PlatformPathKind(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return errno == EACCES ? kPlatformFileDenied : kPlatformFileMissing;
    if (S_ISDIR(st.st_mode))
        return kPlatformFileDirectory;
    if (!S_ISREG(st.st_mode))
        return kPlatformFileOther;
    return access(path, R_OK) == 0 ? kPlatformFileRegular : kPlatformFileDenied;
}

int PlatformLoaderSearchDir(int, char*, size_t)
{
    return 0;
}

int PlatformIsKnownModule(const char*)
{
    return 0;
}

}
