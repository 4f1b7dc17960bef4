/*
 * The registry lookup of objects by name, and the listing: an object is
 * named by the base name of a file argument, found by its ProgID under the
 * classes root (or by its server's file name under the CLSID root), and
 * its server is the default value of the CLSID's InprocServer32 key.
 */
#include "Tavrin/Tavrin.h"
#include "Tavrin/NotFoundHint.h"
#include "Tavrin/TextAppend.h"

#include "lib/WinFile/WinRegistry.h"
#include "lib/sys/Elipsis.h"

#include <stdio.h>
#include <string.h>

#include <string>

const char kClassesRoot[] = "HKEY_LOCAL_MACHINE/SOFTWARE/Classes/";
const char kClsidRoot[] = "HKEY_LOCAL_MACHINE/SOFTWARE/Classes/CLSID/";

namespace {

const char kFindReport[] = "OleName  = %s\nFilePath = %s\nGuid     = %s\n";
const char kNotFound[] = "Object \"%s\" not found in registry.\n";
const char kNoInprocServer[] = "Object \"%s\" has no InprocServer32 entry in registry.\n";
// The default value of a CLSID's InprocServer32 key: the server's path.
const char kServerPathFormat[] = "HKEY_LOCAL_MACHINE/SOFTWARE/Classes/CLSID/%s/InprocServer32/";
const char kServerSubKey[] = "\\InprocServer32";
// Standard error only, so that standard output stays as it always reads:
// what to run instead when the other bitness's build is not at hand.
const char kOtherBitsRegistration[] =
    "Object \"%s\" is registered for %d-bit servers; run the %d-bit build, %s, for it.\n";
// Standard error too: the ProgIDs of the object that name no class, and
// what the lookup went by instead of them.
const char kNoClass[] = "tavrin: %s names no class; looked up %s by %s\n";
const char kMoreNoClass[] = "tavrin: %d more ProgIDs of %s name no class; looked up %s by %s\n";
const char kByFileName[] = "its server's file name";

// A registry read that reports more than the array holds left no usable
// text behind.
int ReadFits(int size, int capacity)
{
    return size > 0 && size <= capacity;
}

// A registration that only the other bitness's view holds, found there by
// its server's file name; clsid (clsidSize characters) receives its CLSID.
int FindServerClsidInOtherView(const char* oleName, char* clsid, int clsidSize)
{
    if (!PlatformSelectRegistryView(1))
        return 0;
    int found = FindServerClsid(oleName, clsid, clsidSize);
    PlatformSelectRegistryView(0);
    return found;
}

// Nothing in the registry names the object. That is only an answer when
// the registry could be read; otherwise the layer has said why on
// standard error, and the run fails.
[[noreturn]] void NotRegistered(const char* oleName)
{
    if (PlatformRegistryFailed())
        Quit(kExitServerFailed);
    Print(kNotFound, oleName);
    ExplainNotFound(oleName);
    Quit(kExitSuccess);
}

// Said by the process that settles the lookup: a build that the lookup is
// handed to looks up again, and says so itself. A line for each name, so
// that each is said whole.
void SayPassedOver(const PassedOverProgIds& passed, const char* oleName)
{
    const char* by = passed.taken[0] ? passed.taken : kByFileName;
    const char* name = passed.names;
    for (int i = 0; i < passed.listed; ++i, name += strlen(name) + 1)
        Advise(kNoClass, name, oleName, by);
    if (passed.count > passed.listed)
        Advise(kMoreNoClass, passed.count - passed.listed, oleName, oleName, by);
}

// names gets name after those before it, when it fits whole: a cut name
// would be some other key's. Those after one that did not are counted.
void NotePassedOver(PassedOverProgIds* passed, const char* name)
{
    if (!passed)
        return;
    passed->count += 1;
    size_t size = strlen(name) + 1;
    if (passed->listed != passed->count - 1 || passed->used + size > sizeof passed->names)
        return;
    memcpy(passed->names + passed->used, name, size);
    passed->used += size;
    passed->listed += 1;
}

[[noreturn]] void NoInprocServer(const char* filePath)
{
    Print(kNoInprocServer, filePath);
    Quit(kExitServerFailed);
}

// A registration that only the other bitness's view holds is that build's
// to handle; 0 once it did, and the next file follows. Without such a
// build here the object has no InprocServer32 entry, and standard error
// says which build to run.
int HandOffRegistration(const FileArgument& file, int findMode, const char* oleName, const char* filePath,
                        const PassedOverProgIds& passed)
{
    if (HandOff(file, findMode))
        return 0;
    SayPassedOver(passed, oleName);
    Advise(kOtherBitsRegistration, oleName, OtherBits(), OtherBits(), PlatformBuildName(OtherBits()));
    NoInprocServer(filePath);
}

// The server path of the CLSID called name into server (serverSize
// characters), read below the
// CLSID key that clsids holds open: by the whole path, each of a walk's
// reads would look up every key down to that one again. A name that the
// whole path would split (at a "/") or cut is still read by that path.
void ReadServerOf(RegEnumHandle* clsids, const char* name, char* server, uint32_t serverSize)
{
    size_t length = strlen(name);
    char path[TAVRIN_TEXT_SIZE];
    if (strchr(name, '/') || length + sizeof kServerPathFormat >= TAVRIN_TEXT_SIZE) {
        SafeSprintf(TAVRIN_TEXT_SIZE, path, kServerPathFormat, name);
        RegReadString(path, server, serverSize);
        return;
    }
    memcpy(path, name, length);
    memcpy(path + length, kServerSubKey, sizeof kServerSubKey);
    RegReadKeyString(clsids->key, path, "", server, serverSize);
}

}  // namespace

int ResolveRegisteredServer(const FileArgument& file, int findMode, const char* oleName, char* filePath,
                            size_t filePathSize, char* clsid, size_t clsidSize, char* regPath, size_t regPathSize)
{
    PassedOverProgIds passed;
    if (!FindObjectClsid(oleName, clsid, (int)clsidSize, &passed) && !FindServerClsid(oleName, clsid, (int)clsidSize)) {
        if (FindServerClsidInOtherView(oleName, clsid, (int)clsidSize))
            return HandOffRegistration(file, findMode, oleName, filePath, passed);
        // A ProgID of the name is there, though it names no class: that
        // is a registration gone wrong, not an object never registered.
        if (passed.count) {
            SayPassedOver(passed, oleName);
            NoInprocServer(filePath);
        }
        NotRegistered(oleName);
    }
    // A ProgID whose CLSID could not be read leaves no CLSID text; going on
    // would look up whatever an earlier argument left in the array.
    if (clsid[0] == '\0') {
        SayPassedOver(passed, oleName);
        NoInprocServer(filePath);
    }
    SafeSprintf((int32_t)regPathSize, regPath, kServerPathFormat, clsid);

    const std::string argumentPath = filePath;
    int size = RegReadString(regPath, filePath, (uint32_t)filePathSize);
    int exact = PlatformRegistryTextExact();
    if (!ReadFits(size, (int)filePathSize)) {
        // A value too long for the array is never loaded; the message then
        // names the path made from the argument.
        if (size > (int)filePathSize)
            CopyText(filePath, filePathSize, argumentPath.c_str());
        if (PlatformOtherViewHasServer(clsid))
            return HandOffRegistration(file, findMode, oleName, filePath, passed);
        SayPassedOver(passed, oleName);
        NoInprocServer(filePath);
    }
    SayPassedOver(passed, oleName);
    if (findMode) {
        Print(kFindReport, oleName, filePath, clsid);
        Quit(kExitSuccess);
    }
    // A path the code page cannot hold names no file we could load, and
    // its look-alike would be another file.
    if (!exact)
        LoadFailed(filePath, ERROR_INVALID_NAME);
    return 1;
}

int IsProgId(const char* name)
{
    const char* dot = strchr(name, '.');
    if (!dot || dot == name)
        return 0;
    return strchr(dot + 1, '.') == nullptr;
}

int IsProgIdOf(const char* name, const char* oleName)
{
    size_t length = strlen(oleName);
    return IsProgId(name) && AsciiEqualNoCaseN(name, oleName, length) && name[length] == '.';
}

int FindObjectClsid(const char* oleName, char* clsid, int clsidSize, PassedOverProgIds* passedOver)
{
    RegEnumHandle* handle = RegOpenEnum(kClassesRoot);
    char name[TAVRIN_TEXT_SIZE];
    uint32_t flags = 0;

    while (RegEnumNext(handle, name, TAVRIN_TEXT_SIZE, &flags)) {
        // Sub-keys and values alike: a value name is tested like a key name.
        // A name the code page could not hold is not the stored one.
        if (!PlatformRegistryTextExact() || !IsProgIdOf(name, oleName))
            continue;
        char keyPath[TAVRIN_TEXT_SIZE];
        SafeSprintf(TAVRIN_TEXT_SIZE, keyPath, "%s%s/CLSID/", kClassesRoot, name);
        // A name with no CLSID key under it (a file type's key with its
        // shell verbs, a value) names no class at all: the object may
        // still have one under another ProgID or by its server's file
        // name. A CLSID key that is there but cannot be read is this
        // object's, and stops the walk.
        int absent = 0;
        int size = RegReadStringOrAbsent(keyPath, clsid, (uint32_t)clsidSize, &absent);
        if (absent) {
            NotePassedOver(passedOver, name);
            continue;
        }
        // Whatever the read leaves behind on failure is no CLSID.
        if (!ReadFits(size, clsidSize) || !PlatformRegistryTextExact())
            clsid[0] = '\0';
        if (passedOver && passedOver->count)
            memcpy(passedOver->taken, name, strlen(name) + 1);
        return 1;
    }
    return 0;
}

int IsServerOf(const char* serverPath, const char* oleName)
{
    // As in a ProgID, the object name is what comes before a dot.
    if (oleName[0] == '\0' || strchr(oleName, '.'))
        return 0;
    const char* begin = serverPath;
    const char* end = serverPath + strlen(serverPath);
    if (begin < end && *begin == '"')
        ++begin;
    if (end > begin && end[-1] == '"')
        --end;
    // From the end back to the last separator: the lookup tests every
    // class's path, and only its file name counts.
    const char* extension = nullptr;
    const char* p = end;
    for (; p > begin && p[-1] != '\\' && p[-1] != '/'; --p)
        if (p[-1] == '.' && !extension)
            extension = p - 1;
    begin = p;
    if (extension)
        end = extension;
    size_t length = strlen(oleName);
    return (size_t)(end - begin) == length && AsciiEqualNoCaseN(begin, oleName, length);
}

int FindServerClsid(const char* oleName, char* clsid, int clsidSize)
{
    RegEnumHandle* handle = RegOpenEnum(kClsidRoot);
    char name[TAVRIN_TEXT_SIZE];
    char server[TAVRIN_TEXT_SIZE];
    uint32_t flags = 0;

    // The sub-keys come first; a value of the CLSID key is no class.
    while (RegEnumNext(handle, name, TAVRIN_TEXT_SIZE, &flags) && (flags & REG_ENUM_FLAG_SUBKEY)) {
        if (name[0] == '\0' || !PlatformRegistryTextExact() || strlen(name) >= (size_t)clsidSize)
            continue;
        // A value of another type leaves its data in the array, as the
        // resolution shows it: such a server is found here, and refused
        // there. Cleared first, so that nothing of the last one is read.
        memset(server, 0, sizeof server);
        ReadServerOf(handle, name, server, sizeof server);
        if (server[sizeof server - 1] != '\0')
            continue;
        // A "?" that stands for a character the code page has not is no
        // character of the object name.
        if (!PlatformRegistryTextExact() && strchr(oleName, '?'))
            continue;
        if (IsServerOf(server, oleName)) {
            memcpy(clsid, name, strlen(name) + 1);
            return 1;
        }
    }
    return 0;
}

void ListObjects(void)
{
    RegEnumHandle* handle = RegOpenEnum(kClassesRoot);
    char name[TAVRIN_TEXT_SIZE];
    uint32_t flags = 0;
    while (RegEnumNext(handle, name, TAVRIN_TEXT_SIZE, &flags)) {
        if (IsProgId(name))
            printf("%s\n", name);
    }
    // No server code runs while the list is written, so no other output
    // can come between its lines: one flush after the last will do, where
    // a flush per line cost a write call per ProgID.
    fflush(stdout);
}
