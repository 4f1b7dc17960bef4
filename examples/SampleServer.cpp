/*
 * A minimal COM in-process server that registers itself: one source for
 * Windows and Linux. Registration writes
 *
 *   HKLM\SOFTWARE\Classes\tavsample.Control\CLSID          @ = {CLSID}
 *   HKLM\SOFTWARE\Classes\CLSID\{CLSID}                    @ = description
 *   HKLM\SOFTWARE\Classes\CLSID\{CLSID}\InprocServer32     @ = this file's full path
 *
 * and unregistration removes exactly those keys, deepest first, so that it
 * needs nothing newer than RegDeleteKeyA.
 */
#include "Platform.h"

#include <string.h>

namespace {

const char kProgIdKey[] = "SOFTWARE\\Classes\\tavsample.Control";
const char kProgIdClsidKey[] = "SOFTWARE\\Classes\\tavsample.Control\\CLSID";
const char kClsidKey[] = "SOFTWARE\\Classes\\CLSID\\{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}";
const char kInprocKey[] =
    "SOFTWARE\\Classes\\CLSID\\{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}\\InprocServer32";
const char kClsid[] = "{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}";
const char kDescription[] = "Tavrin sample control";

const DWORD kPathSize = 1024;

// Creates key (and its parents) under HKLM and sets its default value.
LONG SetDefaultValue(const char* key, const char* text)
{
    HKEY handle = nullptr;
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &handle, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = RegSetValueExA(handle, nullptr, 0, REG_SZ, (const BYTE*)text,
                            (DWORD)strlen(text) + 1);
    RegCloseKey(handle);
    return status;
}

// This module's own full path, as the registry is to name it.
int OwnPath(char* path, DWORD size)
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)&OwnPath, &self))
        return 0;
    DWORD len = GetModuleFileNameA(self, path, size);
    return len > 0 && len < size;
}

HRESULT FromStatus(LONG status)
{
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32((DWORD)status);
}

}  // namespace

STDAPI DllRegisterServer(void)
{
    char path[kPathSize];
    if (!OwnPath(path, kPathSize))
        return E_UNEXPECTED;
    LONG status = SetDefaultValue(kProgIdClsidKey, kClsid);
    if (status == ERROR_SUCCESS)
        status = SetDefaultValue(kClsidKey, kDescription);
    if (status == ERROR_SUCCESS)
        status = SetDefaultValue(kInprocKey, path);
    return FromStatus(status);
}

STDAPI DllUnregisterServer(void)
{
    const char* const keys[] = {kInprocKey, kClsidKey, kProgIdClsidKey, kProgIdKey};
    LONG result = ERROR_SUCCESS;
    for (const char* key : keys) {
        LONG status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
        // Already gone is what unregistering wants.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            result = status;
    }
    return FromStatus(result);
}
