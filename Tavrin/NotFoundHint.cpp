/*
 * Where the lookup by object name looked, said when it found nothing: the
 * lookup itself must stay the one linear pass it is, so the causes are
 * looked for afterwards, and only then.
 */
#include "Tavrin/NotFoundHint.h"

#include "Tavrin/HresultText.h"
#include "Tavrin/Tavrin.h"
#include "Tavrin/TextAppend.h"

#include <string.h>

namespace {

const char kClassesKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
const char kUserClassesKey[] = "HKEY_CURRENT_USER\\Software\\Classes";
const char kUserClassesSubKey[] = "Software\\Classes";
const char kClassesSubKey[] = "SOFTWARE\\Classes";

// The lookup opens every key asking for full access; a user who may not
// change the machine's classes gets no key at all.
bool ClassesRefuseFullAccess()
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClassesSubKey, 0, KEY_ALL_ACCESS, &key);
    if (status == ERROR_SUCCESS)
        RegCloseKey(key);
    return status == ERROR_ACCESS_DENIED;
}

// The first ProgID of the object among the current user's classes, keys
// then values as the lookup takes them, into name; read-only, as any user
// may read their own.
bool UserHasProgId(const char* oleName, char* name, DWORD nameSize)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kUserClassesSubKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // Either enumeration, given the index and the name's room.
    auto anyNamed = [&](auto enumerate) {
        for (DWORD i = 0;; ++i) {
            DWORD size = nameSize;
            LONG status = enumerate(i, &size);
            if (status == ERROR_NO_MORE_ITEMS)
                return false;
            if (status == ERROR_SUCCESS && IsProgIdOf(name, oleName))
                return true;
        }
    };
    bool found = anyNamed([&](DWORD i, DWORD* size) {
        return RegEnumKeyExA(key, i, name, size, nullptr, nullptr, nullptr, nullptr);
    }) || anyNamed([&](DWORD i, DWORD* size) {
        return RegEnumValueA(key, i, name, size, nullptr, nullptr, nullptr, nullptr);
    });
    RegCloseKey(key);
    return found;
}

bool OtherViewExists()
{
    if (!PlatformSelectRegistryView(1))
        return false;
    PlatformSelectRegistryView(0);
    return true;
}

void AddSearched(const char* oleName, char* out, size_t outSize, size_t* used)
{
    if (oleName[0] == '\0' || strchr(oleName, '.')) {
        AppendText(out, outSize, used,
                   "tavrin: the object name \"%s\" is %s, which no ProgID and no server file name can match\n",
                   oleName, oleName[0] == '\0' ? "empty" : "one with a dot");
        return;
    }
    AppendText(out, outSize, used,
               "tavrin: looked for the ProgIDs %s.* under %s, then for servers named %s under %s\\CLSID", oleName,
               kClassesKey, oleName, kClassesKey);
    if (OtherViewExists())
        AppendText(out, outSize, used, ", in the %d-bit registry view, then for those servers in the %d-bit view",
                   PlatformBuildBits(), OtherBits());
    AppendText(out, outSize, used, "\n");
}

void AddRightsCause(char* out, size_t outSize, size_t* used)
{
    if (!ClassesRefuseFullAccess())
        return;
    AppendText(out, outSize, used,
               "tavrin: %s could not be opened with full access, and without that right nothing is ever found\n",
               kClassesKey);
    AppendRightsAdvice(out, outSize, used);
}

void AddUserCause(const char* oleName, char* out, size_t outSize, size_t* used)
{
    char name[TAVRIN_TEXT_SIZE];
    if (!UserHasProgId(oleName, name, sizeof name))
        return;
    AppendText(out, outSize, used,
               "tavrin: %s has the ProgID %s: the object is registered for the current user only, and the lookup "
               "does not search there\n",
               kUserClassesKey, name);
}

}  // namespace

size_t NotFoundLines(const char* oleName, char* out, size_t outSize)
{
    size_t used = 0;
    if (outSize == 0)
        return 0;
    out[0] = '\0';
    AddSearched(oleName, out, outSize, &used);
    AddRightsCause(out, outSize, &used);
    AddUserCause(oleName, out, outSize, &used);
    return used;
}

void ExplainNotFound(const char* oleName)
{
    char lines[TAVRIN_MESSAGE_SIZE];
    NotFoundLines(oleName, lines, sizeof lines);
    Advise("%s", lines);
}
