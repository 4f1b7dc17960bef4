/*
 * The Win32 loader names over dlopen, for platforms without Windows.
 * Implementation here must contain only POSIX specific code.
 *
 * Server modules are shared objects whatever their file name ends in. The
 * error codes a failed load leaves behind are the ones Windows gives for
 * the same situation, so messages built from them read the same.
 */
#include "Platform.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kLoaderPathSize = 4096;
// dlerror()'s text of the last failed load, cut to fit.
constexpr size_t kLoadErrorSize = 4096;
thread_local char t_loadError[kLoadErrorSize];

void KeepLoadError(const char* text)
{
    size_t length = text ? strlen(text) : 0;
    if (length >= kLoadErrorSize)
        length = kLoadErrorSize - 1;
    memcpy(t_loadError, text ? text : "", length);
    t_loadError[length] = '\0';
}

struct DlErrorCode {
    const char* fragment;  // text dlerror() contains
    DWORD code;            // what Windows reports for the same failure
};

// Checked in order; a module that exists but fails for any other reason is
// reported as not being a loadable image.
const DlErrorCode kDlErrorCodes[] = {
    {"cannot open shared object file", ERROR_MOD_NOT_FOUND},  // a dependency is missing
    {"undefined symbol", ERROR_PROC_NOT_FOUND},                // an import is missing
};

DWORD CodeForDlError(const char* message)
{
    if (message) {
        for (const DlErrorCode& row : kDlErrorCodes) {
            if (strstr(message, row.fragment))
                return row.code;
        }
    }
    return ERROR_BAD_EXE_FORMAT;
}

// Writes into out the path dlopen is to be given, which always has a
// directory. The tool makes the paths of its file arguments itself; a bare
// name reaches here from the registry (a server registered by name alone)
// or from a module's own call. It is a file in the current directory and
// nowhere else: given to dlopen as it stands it would be looked for on the
// library path, and a system library of that name loaded instead. Returns
// 0 when it is too long.
int LoadablePath(const char* name, char* out, size_t outSize)
{
    const char* prefix = strchr(name, '/') ? "" : "./";
    size_t need = strlen(prefix) + strlen(name) + 1;
    if (need > outSize)
        return 0;
    strcpy(out, prefix);
    strcat(out, name);
    return 1;
}

// Copies text into buffer as GetModuleFileNameA does: cut to nSize - 1
// characters and terminated; a cut text returns nSize.
DWORD CopyModuleName(const char* text, LPSTR buffer, DWORD nSize)
{
    if (nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    size_t len = strlen(text);
    if (len >= nSize) {
        memcpy(buffer, text, nSize - 1);
        buffer[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    memcpy(buffer, text, len + 1);
    return (DWORD)len;
}

// Windows reports a module by its full path; dlopen keeps the name it was
// given, which may be relative to the current directory.
int AbsoluteName(const char* name, char* out, size_t outSize)
{
    if (name[0] == '/') {
        if (strlen(name) + 1 > outSize)
            return 0;
        strcpy(out, name);
        return 1;
    }
    if (!getcwd(out, outSize))
        return 0;
    const char* rest = (name[0] == '.' && name[1] == '/') ? name + 2 : name;
    size_t used = strlen(out);
    if (used + 1 + strlen(rest) + 1 > outSize)
        return 0;
    out[used] = '/';
    strcpy(out + used + 1, rest);
    return 1;
}

// dlsym searches a module's whole dependency scope, but only a module's
// own exports count on Windows: a server that merely links a library with
// DllRegisterServer must not have that library's entry point called in its
// name. The object that holds the address must be the module itself.
bool DefinedByModule(void* handle, void* symbol)
{
    struct link_map* module = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &module) != 0 || !module)
        return false;
    Dl_info info;
    struct link_map* holder = nullptr;
    if (!dladdr1(symbol, &info, (void**)&holder, RTLD_DL_LINKMAP) || !holder)
        return false;
    return holder == module;
}

}  // namespace

extern "C" {

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE, DWORD)
{
    KeepLoadError(nullptr);
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    char path[kLoaderPathSize];
    if (!LoadablePath(lpLibFileName, path, sizeof path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // dlopen would block on a FIFO until a writer came, and a device or
    // socket is no image either. stat has followed any symlink, so a link
    // to a module still loads.
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    if (access(path, R_OK) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        KeepLoadError(text);
        SetLastError(CodeForDlError(text));
        return nullptr;
    }
    return (HMODULE)handle;
}

const char* PlatformLoadErrorText(void)
{
    return t_loadError;
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    return LoadLibraryExA(lpLibFileName, nullptr, 0);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (!hModule || !lpProcName) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* symbol = dlsym((void*)hModule, lpProcName);
    if (!symbol || !DefinedByModule((void*)hModule, symbol)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return (FARPROC)symbol;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    if (!hLibModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return dlclose((void*)hLibModule) == 0 ? TRUE : FALSE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    char name[kLoaderPathSize];
    if (!hModule) {
        ssize_t n = readlink("/proc/self/exe", name, sizeof name - 1);
        if (n < 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        name[n] = '\0';
        return CopyModuleName(name, lpFilename, nSize);
    }
    struct link_map* map = nullptr;
    if (dlinfo((void*)hModule, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!AbsoluteName(map->l_name, name, sizeof name)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return CopyModuleName(name, lpFilename, nSize);
}

// Only the from-address form is offered: it is how a module finds itself.
BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule)
{
    if (!phModule || !(dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    Dl_info info;
    if (!dladdr((const void*)lpModuleName, &info) || !info.dli_fname) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)
        dlclose(handle);
    *phModule = (HMODULE)handle;
    return TRUE;
}

}
