/*
 * Windows side: where the loader looks for a module's dependencies, and
 * what a path names. Implementation here must contain only Win32 specific
 * code.
 */
#include "Platform.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Answers three questions about loading a module: what a path names, which directories are
// searched and in what order, and whether a name is in the system's known list. Directories are
// handed out one per call, by an index counted from 0, and nothing is kept between calls.
const char kKnownModulesKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs";
const char kPathSeparator = ';';
// The fixed directories before PATH: system, Windows, current.
const int kFixedDirs = 3;

// The directory calls return the length without the terminator on success, the larger size they
// need when the buffer is too small, and 0 on failure, so one range test covers all three.
int Fits(DWORD length, size_t size)
{
    return length > 0 && length < size;
}

// The index-th directory of PATH, empty entries skipped.
int PathDir(int index, char* out, size_t outSize)
{
    const char* path = getenv("PATH");
    if (!path)
        return 0;
    int at = 0;
    for (const char* p = path; *p;) {
        const char* end = strchr(p, kPathSeparator);
        size_t length = end ? (size_t)(end - p) : strlen(p);
        if (length > 0) {
            if (at == index) {
                if (length + 1 > outSize)
                    return 0;
                memcpy(out, p, length);
                out[length] = '\0';
                return 1;
            }
            ++at;
        }
        p += length;
        if (*p == kPathSeparator)
            ++p;
    }
    return 0;
}

}  // namespace

extern "C" {

enum PlatformFileKind PlatformPathKind(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_ACCESS_DENIED ? kPlatformFileDenied : kPlatformFileMissing;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return kPlatformFileDirectory;
    // Attributes do not tell a disk file from a device, so the path is opened and its handle
    // asked.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED ? kPlatformFileDenied : kPlatformFileMissing;
    DWORD type = GetFileType(file);
    CloseHandle(file);
    return type == FILE_TYPE_DISK ? kPlatformFileRegular : kPlatformFileOther;
}

int PlatformLoaderSearchDir(int index, char* out, size_t outSize)
{
    if (outSize == 0 || index < 0)
        return 0;
    if (index == 0)
        return Fits(GetSystemDirectoryA(out, (UINT)outSize), outSize);
    if (index == 1)
        return Fits(GetWindowsDirectoryA(out, (UINT)outSize), outSize);
    if (index == 2)
        return Fits(GetCurrentDirectoryA((DWORD)outSize, out), outSize);
    // Index 3 is PATH's entry 0.
    return PathDir(index - kFixedDirs, out, outSize);
}

int PlatformIsKnownModule(const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKnownModulesKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    int known = 0;
    char valueName[MAX_PATH];
    BYTE data[MAX_PATH];
    for (DWORD i = 0; !known; ++i) {
        // The call overwrites both sizes, so they are set again for each value.
        DWORD nameSize = sizeof valueName;
        // One byte is held back for the terminator added below, as stored strings may lack one.
        DWORD dataSize = sizeof data - 1;
        DWORD type = REG_NONE;
        LONG status = RegEnumValueA(key, i, valueName, &nameSize, nullptr, &type, data, &dataSize);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        data[dataSize] = '\0';
        // The module's file name is the value's data, not its name; case is ignored.
        known = lstrcmpiA((const char*)data, name) == 0;
    }
    RegCloseKey(key);
    return known;
}

const char* PlatformLoadErrorText(void)
{
    return "";
}

}
