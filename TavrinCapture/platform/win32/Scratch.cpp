/*
 * TavrinCapture/: tavrin-capture (see Capture.h). Windows side of Scratch.h.
 *
 * For the call, the predefined keys HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE,
 * HKEY_CURRENT_USER and HKEY_USERS of this process stand for scratch keys
 * under HKEY_CURRENT_USER\Software\Tavrin\Capture\<pid>.<start time>, one
 * per root, which any user may write. Type libraries go there as well
 * once OaEnablePerUserTLibRegistration has sent them to the user's
 * classes, where Windows has it (Wine has not; its RegisterTypeLib writes
 * through HKEY_CLASSES_ROOT anyway).
 *
 * Wine's registry does not send a key opened below HKEY_CLASSES_ROOT for a
 * named view (KEY_WOW64_32KEY, KEY_WOW64_64KEY) to the key that overrides
 * it, and its RegisterTypeLib writes the interfaces so, in both views: for
 * the call, RegCreateKeyExW as the server and oleaut32 import it sends
 * such a key to the scratch classes, the 32-bit view of a 64-bit process
 * under their Wow6432Node as the registry keeps it.
 *
 * The scratch keys are removed after the call, also when the server
 * crashes in it (by the crash guard's cleanup, before the guard ends the
 * process); a process killed outright leaves them, and the next capture
 * removes the keys of every process that no longer runs.
 */
#include "Scratch.h"

#include "lib/regkeys/RootKeyNames.h"
#include "regfile/RegText.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace capture {

namespace {

const wchar_t kTavrinKey[] = L"Software\\Tavrin";
const wchar_t kCaptureKey[] = L"Software\\Tavrin\\Capture";

// The roots a server's calls are sent to scratch keys for.
const HKEY kScratchRoots[] = {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS};
const size_t kScratchRootCount = sizeof kScratchRoots / sizeof kScratchRoots[0];

// Where Windows puts a type library that a user registers for himself.
const char kUserClasses[] = "HKEY_CURRENT_USER\\Software\\Classes";

typedef void(WINAPI* EnablePerUser)(void);
typedef LONG(WINAPI* CreateKeyExW)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const SECURITY_ATTRIBUTES*, PHKEY,
                                   LPDWORD);

const REGSAM kViewFlags = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
const wchar_t kOtherViewKey[] = L"Wow6432Node\\";

// Where a module's import of a function was sent to the hook, to be put
// back after the call.
struct Patched {
    ULONG_PTR* slot;
    ULONG_PTR original;
};

struct Scratch {
    wchar_t path[128] = L"";   // this process's key under kCaptureKey, from HKEY_CURRENT_USER
    HKEY keys[kScratchRootCount] = {};
    bool madeTavrin = false;   // Software\Tavrin was made for this capture
    bool madeCapture = false;  // and so was its Capture key
    bool overriding = false;
    CreateKeyExW create = nullptr;  // the registry's own
    std::vector<Patched> patched;
};

Scratch g_scratch;

const rootkeys::RootKeyName& RootName(HKEY root)
{
    for (const rootkeys::RootKeyName& name : rootkeys::kRootKeyNames)
        if (name.hkey == root)
            return name;
    return rootkeys::kRootKeyNames[0];
}

std::string Utf8(const wchar_t* text, size_t length)
{
    std::string out;
    regtext::AppendNarrow(out, (const char*)text, length * sizeof(wchar_t), nullptr);
    return out;
}

std::wstring Wide(const std::string& text)
{
    std::string bytes;
    regtext::AppendWide(bytes, text);
    return std::wstring((const wchar_t*)bytes.data(), bytes.size() / sizeof(wchar_t));
}

bool KeyExists(const wchar_t* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

ULONGLONG StartTime(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
}

// Whether the process that made the scratch key name still runs: the
// same id and the same start, as ids are given again.
bool OwnerRuns(const wchar_t* name)
{
    unsigned long pid = 0;
    unsigned long long start = 0;
    wchar_t end = 0;
    if (swscanf(name, L"%lu.%llx%lc", &pid, &start, &end) != 2)
        return true;  // not one of ours: left alone
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    bool runs = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE && StartTime(process) == start;
    CloseHandle(process);
    return runs;
}

// Removes the scratch keys that captures which no longer run left.
void RemoveLeftovers()
{
    HKEY capture = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kCaptureKey, 0, KEY_READ | KEY_WRITE, &capture) != ERROR_SUCCESS)
        return;
    std::vector<std::wstring> gone;
    wchar_t name[256];
    for (DWORD i = 0;; i++) {
        DWORD length = sizeof name / sizeof name[0];
        if (RegEnumKeyExW(capture, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        if (!OwnerRuns(name))
            gone.push_back(name);
    }
    for (const std::wstring& key : gone)
        RegDeleteTreeW(capture, key.c_str());
    RegCloseKey(capture);
}

// Puts the roots back and removes the scratch keys, and the keys above
// them that this capture made, once nothing else is in them. Also the
// crash guard's cleanup, after the server crashed: it takes nothing from
// the heap, which the server may have left damaged.
void EndScratch()
{
    if (g_scratch.overriding) {
        for (HKEY root : kScratchRoots)
            RegOverridePredefKey(root, nullptr);
        g_scratch.overriding = false;
    }
    for (HKEY& key : g_scratch.keys) {
        if (key)
            RegCloseKey(key);
        key = nullptr;
    }
    if (!g_scratch.path[0])
        return;
    RegDeleteTreeW(HKEY_CURRENT_USER, g_scratch.path);
    g_scratch.path[0] = L'\0';
    // A key that has sub-keys is not deleted.
    if (g_scratch.madeCapture)
        RegDeleteKeyW(HKEY_CURRENT_USER, kCaptureKey);
    if (g_scratch.madeTavrin)
        RegDeleteKeyW(HKEY_CURRENT_USER, kTavrinKey);
}

LONG WINAPI CreateInScratch(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                            const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition)
{
    if (key != HKEY_CLASSES_ROOT || !(access & kViewFlags) || !g_scratch.overriding)
        return g_scratch.create(key, subKey, reserved, keyClass, options, access, security, result, disposition);
    std::wstring path = subKey ? subKey : L"";
    if (PlatformBuildBits() == 64 && (access & KEY_WOW64_32KEY))
        path = kOtherViewKey + path;
    return g_scratch.create(g_scratch.keys[0], path.c_str(), reserved, keyClass, options, access & ~kViewFlags,
                            security, result, disposition);
}

// Sends module's imports of the function at target to hook.
void PatchImports(HMODULE module, ULONG_PTR target, ULONG_PTR hook)
{
    BYTE* base = (BYTE*)module;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!imports.VirtualAddress || !target)
        return;
    for (const IMAGE_IMPORT_DESCRIPTOR* dll = (const IMAGE_IMPORT_DESCRIPTOR*)(base + imports.VirtualAddress);
         dll->Name; dll++) {
        for (IMAGE_THUNK_DATA* thunk = (IMAGE_THUNK_DATA*)(base + dll->FirstThunk); thunk->u1.Function; thunk++) {
            ULONG_PTR* slot = (ULONG_PTR*)&thunk->u1.Function;
            if (*slot != target)
                continue;
            DWORD protection = 0;
            if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection))
                continue;
            g_scratch.patched.push_back({slot, *slot});
            *slot = hook;
            VirtualProtect(slot, sizeof *slot, protection, &protection);
        }
    }
}

void SendViewsToScratch(HMODULE server, HMODULE oleaut)
{
    HMODULE registry = GetModuleHandleA("advapi32.dll");
    g_scratch.create = registry ? (CreateKeyExW)(void (*)(void))GetProcAddress(registry, "RegCreateKeyExW") : nullptr;
    if (!g_scratch.create)
        return;
    for (HMODULE module : {server, oleaut})
        if (module)
            PatchImports(module, (ULONG_PTR)g_scratch.create, (ULONG_PTR)&CreateInScratch);
}

void RestoreImports()
{
    for (const Patched& patch : g_scratch.patched) {
        DWORD protection = 0;
        if (VirtualProtect(patch.slot, sizeof *patch.slot, PAGE_READWRITE, &protection)) {
            *patch.slot = patch.original;
            VirtualProtect(patch.slot, sizeof *patch.slot, protection, &protection);
        }
    }
    g_scratch.patched.clear();
}

LONG BeginScratch()
{
    RemoveLeftovers();
    swprintf(g_scratch.path, sizeof g_scratch.path / sizeof g_scratch.path[0], L"%ls\\%lu.%llx", kCaptureKey,
             (unsigned long)GetCurrentProcessId(), (unsigned long long)StartTime(GetCurrentProcess()));
    g_scratch.madeTavrin = !KeyExists(kTavrinKey);
    g_scratch.madeCapture = !KeyExists(kCaptureKey);
    for (size_t i = 0; i < kScratchRootCount; i++) {
        std::wstring path = std::wstring(g_scratch.path) + L"\\" + Wide(RootName(kScratchRoots[i]).shortName);
        LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_ALL_ACCESS, nullptr, &g_scratch.keys[i], nullptr);
        if (status != ERROR_SUCCESS)
            return status;
    }
    g_scratch.overriding = true;
    for (size_t i = 0; i < kScratchRootCount; i++) {
        LONG status = RegOverridePredefKey(kScratchRoots[i], g_scratch.keys[i]);
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

// The key and every key below it, its path named path.
LONG ReadKey(HKEY key, const std::string& path, Captured* captured)
{
    DWORD subKeys = 0, longestKey = 0, values = 0, longestName = 0, longestData = 0;
    LONG status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &longestKey, nullptr, &values,
                                   &longestName, &longestData, nullptr, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    Key read;
    read.path = path;
    std::vector<wchar_t> name(longestName + 1);
    std::vector<BYTE> data(longestData + 1);
    for (DWORD i = 0; i < values; i++) {
        DWORD nameLength = (DWORD)name.size();
        DWORD dataSize = (DWORD)data.size();
        DWORD type = REG_NONE;
        status = RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
        if (status != ERROR_SUCCESS)
            return status;
        Value value;
        value.name = Utf8(name.data(), nameLength);
        value.type = type;
        if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
            regtext::AppendNarrow(value.data, (const char*)data.data(), dataSize, nullptr);
        else
            value.data.assign((const char*)data.data(), dataSize);
        read.values.push_back(std::move(value));
    }
    captured->keys.push_back(std::move(read));

    std::vector<std::wstring> names;
    std::vector<wchar_t> subName(longestKey + 1);
    for (DWORD i = 0; i < subKeys; i++) {
        DWORD length = (DWORD)subName.size();
        status = RegEnumKeyExW(key, i, subName.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS)
            return status;
        names.emplace_back(subName.data(), length);
    }
    for (const std::wstring& sub : names) {
        HKEY child = nullptr;
        status = RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child);
        if (status != ERROR_SUCCESS)
            return status;
        status = ReadKey(child, path + "\\" + Utf8(sub.data(), sub.size()), captured);
        RegCloseKey(child);
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

// The user's classes where Windows sent the type libraries stand for
// the classes root they are registered in.
void UserClassesAsClassesRoot(Captured* captured)
{
    const size_t length = sizeof kUserClasses - 1;
    for (Key& key : captured->keys) {
        if (key.path.size() > length && key.path[length] == '\\' &&
            _strnicmp(key.path.c_str(), kUserClasses, length) == 0)
            key.path = RootName(HKEY_CLASSES_ROOT).name + key.path.substr(length);
    }
}

}  // namespace

const bool kServersTakeManifests = true;

HRESULT CaptureRegistration(ServerEntryPoint entry, const char* filePath, const char* entryName,
                            Captured* captured)
{
    LONG status = BeginScratch();
    if (status != ERROR_SUCCESS) {
        EndScratch();
        Advise("Cannot make the scratch registry under HKEY_CURRENT_USER\\Software\\Tavrin\\Capture: "
               "error 0x%08lx.\n", (unsigned long)status);
        return E_FAIL;
    }
    EnablePerUser perUser = nullptr;
    HMODULE oleaut = LoadLibraryA("oleaut32.dll");
    if (oleaut)
        perUser = (EnablePerUser)(void (*)(void))GetProcAddress(oleaut, "OaEnablePerUserTLibRegistration");
    if (perUser)
        perUser();
    HMODULE server = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCSTR)(void*)entry, &server);
    SendViewsToScratch(server, oleaut);
    PlatformSetCrashCleanup(EndScratch);
    HRESULT result = PlatformCallEntryPoint(entry, filePath, entryName);
    PlatformSetCrashCleanup(nullptr);
    RestoreImports();
    for (HKEY root : kScratchRoots)
        RegOverridePredefKey(root, nullptr);
    g_scratch.overriding = false;

    if (SUCCEEDED(result)) {
        for (size_t i = 0; i < kScratchRootCount && status == ERROR_SUCCESS; i++)
            status = ReadKey(g_scratch.keys[i], RootName(kScratchRoots[i]).name, captured);
        if (status != ERROR_SUCCESS) {
            Advise("Cannot read the scratch registry back: error 0x%08lx.\n", (unsigned long)status);
            result = E_FAIL;
        }
        if (perUser)
            UserClassesAsClassesRoot(captured);
    }
    EndScratch();
    return result;
}

ServerFile DescribeServer(HMODULE module)
{
    ServerFile server;
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(module, path, sizeof path / sizeof path[0]);
    if (length == 0 || length >= sizeof path / sizeof path[0])
        length = 0;
    server.path = Utf8(path, length);
    size_t slash = server.path.find_last_of("\\/");
    server.name = slash == std::string::npos ? server.path : server.path.substr(slash + 1);

    path[length] = L'\0';
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    std::vector<BYTE> info(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (size && GetFileVersionInfoW(path, 0, size, info.data()) &&
        VerQueryValueW(info.data(), L"\\", (void**)&fixed, &fixedSize) && fixed && fixedSize >= sizeof *fixed) {
        char version[64];
        snprintf(version, sizeof version, "%lu.%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwFileVersionMS),
                 (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS),
                 (unsigned long)LOWORD(fixed->dwFileVersionLS));
        server.version = version;
    }
    char ansiPath[MAX_PATH * 4];
    DWORD ansiLength = GetModuleFileNameA(module, ansiPath, sizeof ansiPath);
    int bits = ansiLength && ansiLength < sizeof ansiPath ? PlatformImageBits(ansiPath) : 0;
    server.bits = bits ? bits : PlatformBuildBits();
    return server;
}

void StdoutAsBytes()
{
    fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace capture
