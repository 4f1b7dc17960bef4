/*
 * Windows side: the 8-bit registry reads of the tool and the support
 * library, made through the wide functions with an exact conversion to the
 * ANSI code page, in the registry view that the tool selected.
 * Implementation here must contain only Win32 specific code.
 *
 * Every function has the shape and the statuses of the 8-bit function it
 * stands in for; only the text differs: a character that the code page
 * cannot hold is "?", and the read is marked inexact, where the system
 * would hand over a look-alike.
 */
#include "Platform.h"
#include "GetValueRules.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

// The longest key name is 255 characters, a value name 16383.
const DWORD kKeyNameChars = 256;
const DWORD kValueNameChars = 16384;

// Whether the text of the last read was the stored one.
int g_textExact = 1;
// KEY_WOW64_32KEY or KEY_WOW64_64KEY while the other view is selected.
REGSAM g_view = 0;

// The view flag of the other bitness's view, or 0 where there is no other
// view: a 32-bit process outside WOW64 runs on a 32-bit system, whose
// registry has one.
REGSAM OtherViewFlag(void)
{
    if (sizeof(void*) == 8)
        return KEY_WOW64_32KEY;
    BOOL wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64)
        return 0;
    return KEY_WOW64_64KEY;
}

bool IsTextType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The ANSI form of count wide characters, into out (outSize bytes; null
// only measures). Returns the bytes it takes; *exact says whether every
// character had its own.
DWORD ToAnsi(const wchar_t* wide, DWORD count, char* out, DWORD outSize, bool* exact)
{
    *exact = true;
    if (count == 0)
        return 0;
    // UTF-8 holds every character, and takes no replacement flags.
    if (GetACP() == CP_UTF8)
        return (DWORD)WideCharToMultiByte(CP_UTF8, 0, wide, (int)count, out, (int)outSize, nullptr, nullptr);
    BOOL replaced = FALSE;
    int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, (int)count, out, (int)outSize, "?",
                                    &replaced);
    *exact = !replaced;
    return (DWORD)bytes;
}

// An 8-bit name as the wide functions take it; null stays null.
struct WideName {
    explicit WideName(LPCSTR name)
    {
        if (!name)
            return;
        int chars = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
        if (chars <= 0)
            return;
        text.resize((size_t)chars);
        MultiByteToWideChar(CP_ACP, 0, name, -1, &text[0], chars);
        given = true;
    }
    const wchar_t* Get() const { return given ? text.c_str() : nullptr; }

    std::wstring text;
    bool given = false;
};

// A value's type and stored bytes, read whole.
LONG ReadWideValue(HKEY key, const wchar_t* name, DWORD* type, std::vector<BYTE>* bytes)
{
    bytes->resize(512);
    for (;;) {
        DWORD size = (DWORD)bytes->size();
        LONG status = RegQueryValueExW(key, name, nullptr, type, bytes->data(), &size);
        if (status == ERROR_MORE_DATA) {
            bytes->resize((size_t)size + 2);
            continue;
        }
        if (status == ERROR_SUCCESS)
            bytes->resize(size);
        return status;
    }
}

// Gives a value's data as the 8-bit functions do: text types converted,
// others as stored; ERROR_MORE_DATA with the size needed when data is too
// small, the size alone when data is null.
LONG GiveData(DWORD type, const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD dataBytes, bool* exact)
{
    *exact = true;
    DWORD room = (data && dataBytes) ? *dataBytes : 0;
    DWORD needed;
    if (IsTextType(type)) {
        // The heap's blocks are aligned for any type: the bytes are read in
        // place as the wide text they hold.
        const wchar_t* wide = (const wchar_t*)bytes.data();
        DWORD chars = (DWORD)(bytes.size() / sizeof(wchar_t));
        needed = ToAnsi(wide, chars, nullptr, 0, exact);
        if (data && needed <= room)
            ToAnsi(wide, chars, (char*)data, room, exact);
    } else {
        needed = (DWORD)bytes.size();
        if (data && needed <= room && needed > 0)
            memcpy(data, bytes.data(), needed);
    }
    if (dataBytes)
        *dataBytes = needed;
    return (data && needed > room) ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

// Gives a name of count wide characters into name (*nameChars characters,
// terminator included); on success *nameChars is its length. A name that
// does not fit gives ERROR_MORE_DATA and leaves name and *nameChars alone.
LONG GiveName(const wchar_t* wide, DWORD count, LPSTR name, LPDWORD nameChars, bool* exact)
{
    DWORD bytes = ToAnsi(wide, count, nullptr, 0, exact);
    if (!name || !nameChars || bytes + 1 > *nameChars)
        return ERROR_MORE_DATA;
    ToAnsi(wide, count, name, *nameChars, exact);
    name[bytes] = '\0';
    *nameChars = bytes;
    return ERROR_SUCCESS;
}

// Runs an entry point's body, whose conversions take memory: nothing it
// throws may cross the C boundary into the caller, so running out of
// memory is a status, as the system's own functions give it. Only the
// arrays throw here: bad_alloc, or length_error for a size past what the
// heap could ever give.
template <typename Body>
LONG Guarded(Body body) noexcept
{
    try {
        return body();
    } catch (...) {
        return ERROR_OUTOFMEMORY;
    }
}

}  // namespace

extern "C" {

int PlatformSelectRegistryView(int other)
{
    if (!other) {
        g_view = 0;
        return 1;
    }
    REGSAM view = OtherViewFlag();
    if (view == 0)
        return 0;
    g_view = view;
    return 1;
}

int PlatformRegistryTextExact(void)
{
    return g_textExact;
}

int PlatformRegistryFailed(void)
{
    return 0;
}

LONG WINAPI PlatformRegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM rights, PHKEY result)
{
    return Guarded([&]() -> LONG {
        // A caller that names a view of its own keeps it.
        if ((rights & (KEY_WOW64_32KEY | KEY_WOW64_64KEY)) == 0)
            rights |= g_view;
        WideName wideSubKey(subKey);
        if (subKey && !wideSubKey.given)
            return ERROR_INVALID_NAME;
        return RegOpenKeyExW(key, wideSubKey.Get(), options, rights, result);
    });
}

LONG WINAPI PlatformRegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                     LPDWORD dataBytes)
{
    (void)reserved;
    return Guarded([&]() -> LONG {
        g_textExact = 1;
        WideName wideName(valueName);
        if (valueName && !wideName.given)
            return ERROR_FILE_NOT_FOUND;
        static std::vector<BYTE> bytes;
        DWORD storedType = REG_NONE;
        LONG status = ReadWideValue(key, wideName.Get(), &storedType, &bytes);
        if (status != ERROR_SUCCESS)
            return status;
        if (type)
            *type = storedType;
        bool exact = true;
        status = GiveData(storedType, bytes, data, dataBytes, &exact);
        g_textExact = exact;
        return status;
    });
}

LONG WINAPI PlatformRegGetValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                                 LPDWORD dataBytes)
{
    if ((data && !dataBytes) || !getvalue::AsksForAType(flags))
        return ERROR_INVALID_PARAMETER;
    // Opened even for no sub-key, as an open of the key itself asks the
    // rights that the read needs; read as a query reads it, so the text
    // and its inexact flag are the query's own.
    HKEY opened;
    LONG status = PlatformRegOpenKeyExA(key, subKey, 0, getvalue::kSubKeyAccess, &opened);
    if (status != ERROR_SUCCESS)
        return status;
    DWORD storedType = REG_NONE;
    status = PlatformRegQueryValueExA(opened, valueName, nullptr, &storedType, (LPBYTE)data, dataBytes);
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
        return status;
    if (type)
        *type = storedType;
    return getvalue::Restricted(flags, storedType, status);
}

LONG WINAPI PlatformRegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved,
                                  LPSTR classText, LPDWORD classChars, PFILETIME lastWrite)
{
    (void)reserved;
    return Guarded([&]() -> LONG {
        g_textExact = 1;
        wchar_t wideName[kKeyNameChars];
        DWORD wideNameChars = kKeyNameChars;
        std::vector<wchar_t> wideClass;
        DWORD wideClassChars = 0;
        if (classText && classChars) {
            wideClassChars = *classChars;
            wideClass.resize((size_t)wideClassChars + 1);
        }
        LONG status = RegEnumKeyExW(key, index, wideName, &wideNameChars, nullptr,
                                    wideClass.empty() ? nullptr : wideClass.data(),
                                    wideClass.empty() ? nullptr : &wideClassChars, lastWrite);
        if (status != ERROR_SUCCESS)
            return status;
        bool nameExact = true, classExact = true;
        status = GiveName(wideName, wideNameChars, name, nameChars, &nameExact);
        if (status == ERROR_SUCCESS && !wideClass.empty())
            status = GiveName(wideClass.data(), wideClassChars, classText, classChars, &classExact);
        g_textExact = nameExact && classExact;
        return status;
    });
}

LONG WINAPI PlatformRegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved,
                                  LPDWORD type, LPBYTE data, LPDWORD dataBytes)
{
    (void)reserved;
    return Guarded([&]() -> LONG {
        g_textExact = 1;
        static wchar_t wideName[kValueNameChars];
        DWORD wideNameChars = kValueNameChars;
        DWORD storedType = REG_NONE;
        LONG status = RegEnumValueW(key, index, wideName, &wideNameChars, nullptr, &storedType, nullptr, nullptr);
        if (status != ERROR_SUCCESS)
            return status;
        if (type)
            *type = storedType;
        bool nameExact = true, dataExact = true;
        LONG nameStatus = GiveName(wideName, wideNameChars, name, nameChars, &nameExact);
        LONG dataStatus = ERROR_SUCCESS;
        if (data || dataBytes) {
            // By its exact name: the wide name is the stored one.
            static std::vector<BYTE> bytes;
            dataStatus = ReadWideValue(key, wideName, &storedType, &bytes);
            if (dataStatus != ERROR_SUCCESS)
                return dataStatus;
            if (type)
                *type = storedType;
            dataStatus = GiveData(storedType, bytes, data, dataBytes, &dataExact);
        }
        g_textExact = nameExact && dataExact;
        return nameStatus != ERROR_SUCCESS ? nameStatus : dataStatus;
    });
}

}
