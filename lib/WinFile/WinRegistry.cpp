#include "lib/WinFile/WinRegistry.h"

#include "lib/sys/Elipsis.h"
#include "lib/sys/ZefMem.h"
#include "lib/regkeys/RootKeyNames.h"
#include "lib/text/AsciiFold.h"

#include <string.h>

namespace {

/* Names the tracked blocks of enumeration records; starts with the file
 * name that this file's assertion reports carry. */
const char kEnumTag[] = __FILE__ ":RegOpenEnum";

/* The sub-key that stands for the root key itself when enumerating. */
const char kWholeRootSubKey[] = "*";

/* Non-zero when text begins with name, the 26 ASCII letters compared
 * without regard to case; a text shorter than name does not match. */
int BeginsWithFolded(const char* text, const char* name)
{
    for (; *name != '\0'; ++text, ++name) {
        if (*text == '\0' || asciifold::FoldChar(*text) != asciifold::FoldChar(*name))
            return 0;
    }
    return 1;
}

/* Copies src, terminator included, into a REG_PATH_MAX array. Returns the
 * bytes copied, or 0 when src does not fit; src is read no further than
 * the array's size. */
size_t CopyPath(char* dest, const char* src)
{
    for (size_t i = 0; i < REG_PATH_MAX; ++i) {
        dest[i] = src[i];
        if (src[i] == '\0')
            return i + 1;
    }
    return 0;
}

/* The statuses with which an enumeration call reports an entry at its
 * index; an entry whose name or data did not fit still exists. */
int EntryFound(LONG status)
{
    return status == ERROR_SUCCESS || status == ERROR_MORE_DATA;
}

/* The result of a REG_SZ query that reported size bytes, such that buffer
 * holds a terminated text whenever the result is not 0. */
int StringResult(LONG status, char* buffer, uint32_t bufSize, DWORD size)
{
    DWORD needed = size;
    if (status == ERROR_SUCCESS && size <= bufSize) {
        if (size == 0)
            return 0;
        if (buffer[size - 1] == '\0')
            return (int)size;
        if (size < bufSize) {
            buffer[size] = '\0';
            return (int)size;
        }
        needed = size + 1; /* stored without a terminator, and no room for one */
    }
    if (bufSize > 0)
        buffer[0] = '\0';
    return (int)needed;
}

void ClearName(char* name, uint32_t nameSize)
{
    if (nameSize > 0)
        name[0] = '\0';
}

/* Asks for the name at index and nothing else, so that ERROR_MORE_DATA can
 * only mean that the name does not fit. */
typedef LONG (*NameQuery)(HKEY key, DWORD index, char* name, DWORD* nameChars);

LONG KeyNameAlone(HKEY key, DWORD index, char* name, DWORD* nameChars)
{
    return RegEnumKeyExA(key, index, name, nameChars, NULL, NULL, NULL, NULL);
}

LONG ValueNameAlone(HKEY key, DWORD index, char* name, DWORD* nameChars)
{
    return RegEnumValueA(key, index, name, nameChars, NULL, NULL, NULL, NULL);
}

/* ERROR_MORE_DATA does not tell whether the name or the data around it was
 * too large, and after a name that did not fit the registry leaves name
 * unwritten or cut. A caller that tested such a text would test a name
 * that is not in the registry: it gets an empty name instead, which names
 * no entry. */
void KeepNameOnlyIfItFits(NameQuery query, HKEY key, DWORD index, char* name, uint32_t nameSize)
{
    ClearName(name, nameSize);
    DWORD nameChars = nameSize;
    if (query(key, index, name, &nameChars) != ERROR_SUCCESS || nameChars >= nameSize ||
        memchr(name, '\0', nameSize) == NULL)
        ClearName(name, nameSize);
}

}  // namespace

extern "C" {

int RegPathSplit(char* path, HKEY* root, char** subKey, char** valueName)
{
    char* rest = NULL;
    char* firstSlash = (path[0] != '\0') ? strchr(path + 1, '/') : NULL;
    if (firstSlash != NULL) {
        *firstSlash = '\0';
        rest = firstSlash + 1;
    }
    *subKey = rest;

    if (valueName != NULL) {
        *valueName = NULL;
        char* lastSlash = (rest != NULL) ? strrchr(rest, '/') : NULL;
        if (lastSlash != NULL) {
            *lastSlash = '\0';
            *valueName = lastSlash + 1;
        }
    }

    const char* rootPart = (path[0] == '/') ? path + 1 : path;
    *root = NULL;
    // The long names only; as no name begins another, the first that
    // begins the root part is the one.
    for (const rootkeys::RootKeyName& candidate : rootkeys::kRootKeyNames) {
        if (BeginsWithFolded(rootPart, candidate.name)) {
            *root = candidate.hkey;
            break;
        }
    }

    if (rest != NULL) {
        for (char* p = rest; *p != '\0'; ++p) {
            if (*p == '/')
                *p = '\\';
        }
    }
    return *root != NULL;
}

int RegReadString(const char* regPath, char* buffer, uint32_t bufSize)
{
    return RegReadStringOrAbsent(regPath, buffer, bufSize, NULL);
}

/* Whether the key that subKey names below parent, or a key above it, is
 * not there: the one failure of an open that tells that nothing is
 * registered there. */
static int KeyAbsent(HKEY parent, const char* subKey)
{
    HKEY key;
    LONG opened = RegOpenKeyExA(parent, subKey, 0, KEY_ALL_ACCESS, &key);
    if (opened == ERROR_SUCCESS)
        RegCloseKey(key);
    return opened == ERROR_FILE_NOT_FOUND;
}

/* The read of RegReadKeyString, and *keyAbsent (may be null) 1 when the
 * key could not be opened because it, or a key above it, is not there. */
static int ReadKeyString(HKEY parent, const char* subKey, const char* valueName, char* buffer, uint32_t bufSize,
                         int* keyAbsent)
{
    if (buffer == NULL)
        bufSize = 0; /* no room: the read only reports the size */
    DWORD type = REG_NONE;
    DWORD size = bufSize;
    /* One call where an open, a query and a close made three: a walk
     * through every class reads each one's server. */
    LONG status = RegGetValueA(parent, subKey, valueName, RRF_RT_REG_SZ | RRF_NOEXPAND, &type, buffer, &size);
    /* A missing value and a missing key give the same status; only the
     * rare caller that must tell them apart pays for a second look. */
    if (status == ERROR_FILE_NOT_FOUND && keyAbsent != NULL)
        *keyAbsent = KeyAbsent(parent, subKey);
    if (!EntryFound(status))
        return 0;
    return StringResult(status, buffer, bufSize, size);
}

int RegReadStringOrAbsent(const char* regPath, char* buffer, uint32_t bufSize, int* keyAbsent)
{
    if (keyAbsent != NULL)
        *keyAbsent = 0;
    ASSERT(regPath);
    if (regPath == NULL)
        return 0;

    char path[REG_PATH_MAX];
    if (CopyPath(path, regPath) == 0)
        return 0;

    HKEY root;
    char* subKey;
    char* valueName;
    if (!RegPathSplit(path, &root, &subKey, &valueName))
        return 0;
    return ReadKeyString(root, subKey, valueName, buffer, bufSize, keyAbsent);
}

int RegReadKeyString(HKEY parent, const char* subKey, const char* valueName, char* buffer, uint32_t bufSize)
{
    return ReadKeyString(parent, subKey, valueName, buffer, bufSize, NULL);
}

RegEnumHandle* RegOpenEnum(const char* regPath)
{
    ASSERT(regPath);
    if (regPath == NULL)
        return NULL;

    char path[REG_PATH_MAX];
    size_t pathBytes = CopyPath(path, regPath);
    if (pathBytes == 0)
        return NULL;

    HKEY root;
    char* subKey;
    char* valueName;
    if (!RegPathSplit(path, &root, &subKey, &valueName))
        return NULL;
    if (subKey != NULL && strcmp(subKey, kWholeRootSubKey) == 0)
        subKey[0] = '\0';

    HKEY key;
    if (RegOpenKeyExA(root, subKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return NULL;

    /* The split path is kept behind the record in the same block, so that
     * subKey and valueName stay valid as long as the record. */
    RegEnumHandle* handle =
        (RegEnumHandle*)MemAllocTagged(kEnumTag, (uint32_t)(sizeof(RegEnumHandle) + pathBytes));
    if (handle == NULL) {
        RegCloseKey(key);
        return NULL;
    }
    char* keptPath = (char*)(handle + 1);
    memcpy(keptPath, path, pathBytes);

    handle->subKeyIndex = 0;
    handle->valueIndex = 0;
    handle->subKey = (subKey != NULL) ? keptPath + (subKey - path) : NULL;
    handle->valueName = (valueName != NULL) ? keptPath + (valueName - path) : NULL;
    handle->root = root;
    handle->key = key;
    return handle;
}

int RegEnumNext(RegEnumHandle* handle, char* name, uint32_t nameSize, uint32_t* flags)
{
    if (handle == NULL)
        return 0;
    *flags = 0;

    /* What the registry writes here besides the name is dropped. */
    char classText[REG_CLASS_TEXT_SIZE];
    BYTE valueData[REG_VALUE_DATA_SIZE];

    if (handle->subKeyIndex != -1) {
        DWORD index = (DWORD)handle->subKeyIndex;
        ClearName(name, nameSize);
        DWORD nameChars = nameSize;
        DWORD classChars = sizeof classText;
        FILETIME lastWrite;
        LONG status = RegEnumKeyExA(handle->key, index, name, &nameChars, NULL, classText,
                                    &classChars, &lastWrite);
        handle->subKeyIndex += 1;
        if (EntryFound(status)) {
            if (status == ERROR_MORE_DATA)
                KeepNameOnlyIfItFits(KeyNameAlone, handle->key, index, name, nameSize);
            *flags |= REG_ENUM_FLAG_SUBKEY;
            return 1;
        }
    }

    DWORD index = handle->valueIndex;
    ClearName(name, nameSize);
    DWORD nameChars = nameSize;
    DWORD type = REG_NONE;
    DWORD dataBytes = sizeof valueData;
    LONG status = RegEnumValueA(handle->key, index, name, &nameChars, NULL, &type, valueData,
                                &dataBytes);
    handle->subKeyIndex = -1;
    handle->valueIndex += 1;
    if (status == ERROR_MORE_DATA)
        KeepNameOnlyIfItFits(ValueNameAlone, handle->key, index, name, nameSize);
    return EntryFound(status) ? 1 : 0;
}

}
