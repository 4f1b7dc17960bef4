/*
 * What the system can tell about a failure, for platforms without Windows.
 * Implementation here must contain only POSIX specific code.
 *
 * There are no system texts for Win32 codes here, and no elevation: the
 * registry is a store file, and who may change it is the file's business.
 */
#include "Platform.h"
#include "regstore/SqliteStore.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

void CopyCut(const std::string& text, char* out, size_t outSize)
{
    if (outSize == 0)
        return;
    size_t length = text.size() < outSize - 1 ? text.size() : outSize - 1;
    memcpy(out, text.data(), length);
    out[length] = '\0';
}

// The store, when it exists; else the nearest directory above it that
// does, where it would be made.
bool NearestExisting(std::string path, struct stat* st)
{
    for (;;) {
        if (stat(path.c_str(), st) == 0)
            return true;
        if (errno != ENOENT)
            return false;
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return false;
        std::string up = slash == 0 ? "/" : path.substr(0, slash);
        if (up == path)
            return false;
        path = up;
    }
}

std::string UserName(uid_t uid)
{
    struct passwd* entry = getpwuid(uid);
    if (entry && entry->pw_name && entry->pw_name[0])
        return entry->pw_name;
    return "the user of id " + std::to_string((unsigned long)uid);
}

}  // namespace

extern "C" {

size_t PlatformSystemMessage(DWORD, char* out, size_t outSize)
{
    if (outSize > 0)
        out[0] = '\0';
    return 0;
}

int PlatformProcessElevated(void)
{
    return -1;
}

int PlatformRegistryWriteRefused(char* store, size_t storeSize, char* owner, size_t ownerSize)
{
    CopyCut("", store, storeSize);
    CopyCut("", owner, ownerSize);
    std::string path = regdb::StorePathFromEnvironment();
    if (path.empty() || regdb::StoreWritable(path))
        return 0;
    CopyCut(path, store, storeSize);
    struct stat st;
    CopyCut(NearestExisting(path, &st) ? UserName(st.st_uid) : "root", owner, ownerSize);
    return 1;
}

}
