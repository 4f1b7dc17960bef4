/*
 * The Win32 registry functions, 8-bit forms, over the text store of
 * RegistryStore.cpp. Only POSIX code lives here.
 *
 * Contract, as on Windows: names of keys and values compare without regard
 * to ASCII case and keep the case they were created with; sub-keys come by
 * index in the order of their names with a-z upper-cased, values in the
 * order they were created; a null or empty value name is the default
 * value; statuses are the Win32 ones (ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA
 * with the size needed, ERROR_NO_MORE_ITEMS, ERROR_KEY_DELETED, ...).
 *
 * Store file: every call that names a predefined root key looks up the
 * store's path again (TAVRIN_REGISTRY or the default) and re-reads the file
 * when the path or the file changed. Every change is written to the file
 * before the call returns, under the store's lock, after re-reading what
 * other processes wrote; so nothing depends on how the process ends. An
 * open that asks for a write right is refused with ERROR_ACCESS_DENIED when
 * this process cannot write the store file, the model of a user without
 * administrator rights; read-only opens go on working. A store that cannot
 * be read makes every call fail with ERROR_BADDB and is never written.
 *
 * A handle holds its key's path from the store's top, not the key object,
 * so that it survives a reload; it caches the key until the store's
 * generation moves. HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes
 * and, like every root key, is there even when the file has no such key.
 *
 * One mutex serialises all calls of a process.
 */
#include "RegistryStore.h"

#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

using regstore::Key;
using regstore::Value;

// Access bits the Win32 header set does not declare.
const REGSAM kGenericRead = 0x80000000;
const REGSAM kGenericWrite = 0x40000000;
const REGSAM kGenericExecute = 0x20000000;
const REGSAM kGenericAll = 0x10000000;
const REGSAM kMaximumAllowed = 0x02000000;
const REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

// Rights that change the store: asking for any of them needs a writable file.
const REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC |
                            WRITE_OWNER;

struct GenericRight {
    REGSAM generic;
    REGSAM specific;
};
const GenericRight kGenericRights[] = {
    {kGenericRead, KEY_READ},
    {kGenericWrite, KEY_WRITE},
    {kGenericExecute, KEY_EXECUTE},
    {kGenericAll, KEY_ALL_ACCESS},
};

// Handles of opened keys are HKEY values from kHandleBase in steps of
// kHandleStep, far from the predefined keys and never null.
const uintptr_t kHandleBase = 0x1000;
const uintptr_t kHandleStep = 4;

const size_t kMaxKeyDepth = 512;

const uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;  // 1970 in 100 ns since 1601

struct Predefined {
    HKEY hkey;
    const char* path;  // stored key names from the top, separated by '\'
};
const Predefined kPredefined[] = {
    {HKEY_CLASSES_ROOT, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"},
    {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
    {HKEY_USERS, "HKEY_USERS"},
    {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
    {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
};
const size_t kPredefinedCount = sizeof kPredefined / sizeof kPredefined[0];

struct Handle {
    std::vector<std::string> path;  // key names from the store's top, as spelt at the open
    REGSAM access = 0;              // rights granted at the open
    bool root = false;              // a root key: always there, never deleted
    bool deleted = false;           // this process deleted the key
    Key* node = nullptr;            // the key, while generation is the store's
    uint64_t generation = 0;
};

struct Registry {
    std::mutex mutex;
    regstore::Store store;
    Handle predefined[kPredefinedCount];
    std::vector<std::unique_ptr<Handle>> handles;  // slot i is kHandleBase + i * kHandleStep
    std::vector<size_t> freeSlots;
    Key empty{std::pmr::new_delete_resource()};  // a root key missing from the file reads as this

    Registry();
};

// Names of a key path, split at '\'; empty names (as after a trailing '\')
// are skipped.
std::vector<std::string_view> SplitNames(const char* text)
{
    std::vector<std::string_view> names;
    if (!text)
        return names;
    std::string_view s(text);
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('\\', start);
        if (end == std::string_view::npos)
            end = s.size();
        if (end > start)
            names.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

Registry::Registry()
{
    for (size_t i = 0; i < kPredefinedCount; i++) {
        for (std::string_view name : SplitNames(kPredefined[i].path))
            predefined[i].path.emplace_back(name);
        predefined[i].access = ~(REGSAM)0;
        predefined[i].root = true;
    }
}

// Never destroyed: server modules may still call in while the process exits.
Registry& State()
{
    static Registry* registry = new Registry;
    return *registry;
}

// The handle behind hKey, or null. *isPredefined tells a predefined key.
Handle* Lookup(Registry& r, HKEY hKey, bool* isPredefined)
{
    *isPredefined = false;
    for (size_t i = 0; i < kPredefinedCount; i++) {
        if (hKey == kPredefined[i].hkey) {
            *isPredefined = true;
            return &r.predefined[i];
        }
    }
    uintptr_t value = (uintptr_t)hKey;
    if (value < kHandleBase || (value - kHandleBase) % kHandleStep != 0)
        return nullptr;
    size_t slot = (value - kHandleBase) / kHandleStep;
    if (slot >= r.handles.size())
        return nullptr;
    return r.handles[slot].get();
}

HKEY AddHandle(Registry& r, std::unique_ptr<Handle> handle)
{
    size_t slot;
    if (!r.freeSlots.empty()) {
        slot = r.freeSlots.back();
        r.freeSlots.pop_back();
        r.handles[slot] = std::move(handle);
    } else {
        slot = r.handles.size();
        r.handles.push_back(std::move(handle));
    }
    return (HKEY)(kHandleBase + slot * kHandleStep);
}

// Looks up the handle and, for a predefined key, brings the store up to
// date with the environment and the file. Returns 0 or a status.
LONG Enter(Registry& r, HKEY hKey, Handle** handle)
{
    bool isPredefined;
    *handle = Lookup(r, hKey, &isPredefined);
    if (!*handle)
        return ERROR_INVALID_HANDLE;
    if (isPredefined)
        regstore::StoreRefresh(r.store, regstore::StorePathFromEnvironment());
    return r.store.unusable;
}

// The key that h stands for. A root key that the store lacks reads as an
// empty key, or, with create set, is made (and *created set).
LONG Resolve(Registry& r, Handle& h, bool create, Key** key, bool* created = nullptr)
{
    if (r.store.unusable)
        return r.store.unusable;
    if (h.deleted)
        return ERROR_KEY_DELETED;
    if (h.node && h.generation == r.store.generation) {
        *key = h.node;
        return 0;
    }
    Key* k = r.store.top;
    for (const std::string& name : h.path) {
        Key* next = regstore::FindSubKey(*k, name);
        if (!next) {
            if (!h.root)
                return ERROR_KEY_DELETED;
            if (!create) {
                *key = &r.empty;
                return 0;
            }
            next = regstore::AddSubKey(*k, name);
            if (created)
                *created = true;
        }
        k = next;
    }
    h.node = k;
    h.generation = r.store.generation;
    *key = k;
    return 0;
}

// The key at names below key, or null.
Key* Descend(Key* key, const std::vector<std::string_view>& names, size_t count)
{
    for (size_t i = 0; i < count && key; i++)
        key = regstore::FindSubKey(*key, names[i]);
    return key;
}

bool SamePath(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (regstore::CompareNames(a[i], b[i]) != 0)
            return false;
    return true;
}

// After the key at path went: handles on it (unless onlyBelow) and on
// keys below it report ERROR_KEY_DELETED from now on, as on Windows, even
// if a key of the same name is made again.
void MarkDeleted(Registry& r, const std::vector<std::string>& path, bool onlyBelow)
{
    r.store.generation++;
    size_t minimum = path.size() + (onlyBelow ? 1 : 0);
    for (std::unique_ptr<Handle>& h : r.handles) {
        if (h && !h->root && h->path.size() >= minimum && SamePath(h->path, path, path.size()))
            h->deleted = true;
    }
}

// The rights an open grants, from what it asked; *explicitWrite tells
// whether it insisted on a write right (MAXIMUM_ALLOWED never insists).
REGSAM GrantedRights(REGSAM desired, bool writable, bool* explicitWrite)
{
    REGSAM rights = desired & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll |
                                kMaximumAllowed | kViewFlags);
    for (const GenericRight& g : kGenericRights)
        if (desired & g.generic)
            rights |= g.specific;
    *explicitWrite = (rights & kWriteRights) != 0;
    if (desired & kMaximumAllowed)
        rights |= writable ? KEY_ALL_ACCESS : KEY_READ;
    return rights;
}

bool ValidNewName(std::string_view name)
{
    return name.size() <= regstore::kMaxKeyNameLength && name.find_first_of("\r\n") == std::string_view::npos;
}

// A new handle on the key at parent's path plus names.
HKEY OpenHandle(Registry& r, const Handle& parent, const std::vector<std::string_view>& names, REGSAM rights)
{
    std::unique_ptr<Handle> h(new Handle);
    h->path = parent.path;
    for (std::string_view name : names)
        h->path.emplace_back(name);
    h->access = rights;
    h->root = parent.root && names.empty();
    return AddHandle(r, std::move(h));
}

FILETIME StoreTime(const regstore::Store& store)
{
    FILETIME ft = {0, 0};
    if (!store.id.exists || store.id.mtimeNs < 0)
        return ft;
    uint64_t t = kFiletimeUnixEpoch + (uint64_t)store.id.mtimeNs / 100;
    ft.dwLowDateTime = (DWORD)(t & 0xFFFFFFFF);
    ft.dwHighDateTime = (DWORD)(t >> 32);
    return ft;
}

// Runs body under the registry's mutex; nothing is thrown past the C boundary.
template <typename Body>
LONG Guarded(Body body)
{
    try {
        Registry& r = State();
        std::lock_guard<std::mutex> lock(r.mutex);
        return body(r);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return regstore::kErrorRegistryIoFailed;
    }
}

LONG OpenOrCreate(Registry& r, HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, bool create, PHKEY phkResult,
                  LPDWORD lpdwDisposition)
{
    Handle* parent;
    LONG status = Enter(r, hKey, &parent);
    if (status)
        return status;
    std::vector<std::string_view> names = SplitNames(lpSubKey);
    bool writable = regstore::StoreWritable(r.store.path) != 0;
    bool explicitWrite;
    REGSAM rights = GrantedRights(samDesired, writable, &explicitWrite);

    Key* key;
    status = Resolve(r, *parent, false, &key);
    if (status)
        return status;
    Key* target = Descend(key, names, names.size());
    if (target) {
        if (explicitWrite && !writable)
            return ERROR_ACCESS_DENIED;
        if (lpdwDisposition)
            *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        *phkResult = OpenHandle(r, *parent, names, rights);
        return ERROR_SUCCESS;
    }
    if (!create)
        return ERROR_FILE_NOT_FOUND;

    if (parent->path.size() + names.size() > kMaxKeyDepth)
        return ERROR_INVALID_PARAMETER;
    for (std::string_view name : names)
        if (!ValidNewName(name))
            return ERROR_INVALID_PARAMETER;
    if (!(parent->access & KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;

    regstore::StoreWrite write(r.store);
    status = write.Begin();
    if (status)
        return status;
    bool changed = false;
    status = Resolve(r, *parent, true, &key, &changed);
    if (status)
        return status;
    bool createdLast = false;
    for (std::string_view name : names) {
        Key* next = regstore::FindSubKey(*key, name);
        createdLast = !next;
        if (!next) {
            next = regstore::AddSubKey(*key, name);
            changed = true;
        }
        key = next;
    }
    if (changed) {
        status = write.Commit();
        if (status)
            return status;
    }
    if (lpdwDisposition)
        *lpdwDisposition = createdLast ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = OpenHandle(r, *parent, names, rights);
    return ERROR_SUCCESS;
}

// The absolute path of the key at h plus names.
std::vector<std::string> PathOf(const Handle& h, const std::vector<std::string_view>& names)
{
    std::vector<std::string> path = h.path;
    for (std::string_view name : names)
        path.emplace_back(name);
    return path;
}

// The key behind a handle, for a read that needs the right given.
LONG EnterForRead(Registry& r, HKEY hKey, REGSAM right, Handle** handle, Key** key)
{
    LONG status = Enter(r, hKey, handle);
    if (!status)
        status = Resolve(r, **handle, false, key);
    if (status)
        return status;
    return ((*handle)->access & right) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Hands out a value's type and data as RegQueryValueExA does: a buffer too
// small gets ERROR_MORE_DATA and the size needed; no buffer, just the size.
LONG CopyValueData(const Value& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpType)
        *lpType = v.type;
    DWORD size = (DWORD)v.data.size();
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        memcpy(lpData, v.data.data(), size);
    }
    if (lpcbData)
        *lpcbData = size;
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    (void)ulOptions;
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return Guarded([&](Registry& r) {
        return OpenOrCreate(r, hKey, lpSubKey, samDesired, false, phkResult, nullptr);
    });
}

LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                            REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                            PHKEY phkResult, LPDWORD lpdwDisposition)
{
    // Every key is kept in the file: no class, no volatile keys, no security.
    (void)Reserved;
    (void)lpClass;
    (void)dwOptions;
    (void)lpSecurityAttributes;
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return Guarded([&](Registry& r) {
        return OpenOrCreate(r, hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
    });
}

LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData)
{
    if (lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    return Guarded([&](Registry& r) -> LONG {
        Handle* h;
        Key* key;
        LONG status = EnterForRead(r, hKey, KEY_QUERY_VALUE, &h, &key);
        if (status)
            return status;
        const Value* v = regstore::FindValue(*key, lpValueName);
        if (!v)
            return ERROR_FILE_NOT_FOUND;
        return CopyValueData(*v, lpType, lpData, lpcbData);
    });
}

LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                           DWORD cbData)
{
    (void)Reserved;
    if (!lpData && cbData)
        return ERROR_INVALID_PARAMETER;
    return Guarded([&](Registry& r) -> LONG {
        Handle* h;
        LONG status = Enter(r, hKey, &h);
        if (status)
            return status;
        if (!(h->access & KEY_SET_VALUE))
            return ERROR_ACCESS_DENIED;
        regstore::StoreWrite write(r.store);
        status = write.Begin();
        Key* key;
        bool created = false;
        if (!status)
            status = Resolve(r, *h, true, &key, &created);
        if (status)
            return status;
        std::string_view data((const char*)lpData, lpData ? cbData : 0);
        if (!regstore::SetValue(*key, lpValueName, dwType, data) && !created)
            return ERROR_SUCCESS;  // the file holds it already
        return write.Commit();
    });
}

LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                          LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass))
        return ERROR_INVALID_PARAMETER;
    return Guarded([&](Registry& r) -> LONG {
        Handle* h;
        Key* key;
        LONG status = EnterForRead(r, hKey, KEY_ENUMERATE_SUB_KEYS, &h, &key);
        if (status)
            return status;
        if (dwIndex >= key->subKeys.size())
            return ERROR_NO_MORE_ITEMS;
        const regstore::Text& name = key->subKeys[dwIndex]->name;
        // Neither the name nor its length is given back when it does not fit.
        if (name.size() + 1 > *lpcchName)
            return ERROR_MORE_DATA;
        if (lpClass && *lpcchClass < 1)
            return ERROR_MORE_DATA;
        memcpy(lpName, name.c_str(), name.size() + 1);
        *lpcchName = (DWORD)name.size();
        if (lpClass) {
            lpClass[0] = '\0';
            *lpcchClass = 0;
        }
        if (lpftLastWriteTime)
            *lpftLastWriteTime = StoreTime(r.store);
        return ERROR_SUCCESS;
    });
}

LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                          LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    return Guarded([&](Registry& r) -> LONG {
        Handle* h;
        Key* key;
        LONG status = EnterForRead(r, hKey, KEY_QUERY_VALUE, &h, &key);
        if (status)
            return status;
        if (dwIndex >= key->values.size())
            return ERROR_NO_MORE_ITEMS;
        const Value& v = key->values[dwIndex];
        if (v.name.size() + 1 > *lpcchValueName)
            return ERROR_MORE_DATA;
        // The name is given even when the data does not fit, with the size it needs.
        memcpy(lpValueName, v.name.c_str(), v.name.size() + 1);
        *lpcchValueName = (DWORD)v.name.size();
        return CopyValueData(v, lpType, lpData, lpcbData);
    });
}

LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    return Guarded([&](Registry& r) -> LONG {
        Handle* h;
        LONG status = Enter(r, hKey, &h);
        if (status)
            return status;
        if (!(h->access & KEY_SET_VALUE))
            return ERROR_ACCESS_DENIED;
        regstore::StoreWrite write(r.store);
        status = write.Begin();
        Key* key;
        if (!status)
            status = Resolve(r, *h, false, &key);
        if (status)
            return status;
        const Value* v = regstore::FindValue(*key, lpValueName);
        if (!v)
            return ERROR_FILE_NOT_FOUND;
        regstore::DeleteValue(*key, v);
        return write.Commit();
    });
}

LONG WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return Guarded([&](Registry& r) -> LONG {
        Handle* h;
        LONG status = Enter(r, hKey, &h);
        if (status)
            return status;
        std::vector<std::string_view> names = SplitNames(lpSubKey);
        // An empty sub-key names the handle's own key; a root key cannot go.
        if (names.empty() && h->root)
            return ERROR_ACCESS_DENIED;
        regstore::StoreWrite write(r.store);
        status = write.Begin();
        Key* key;
        if (!status)
            status = Resolve(r, *h, false, &key);
        if (status)
            return status;
        std::vector<std::string> path = PathOf(*h, names);
        Key* parent = r.store.top;
        for (size_t i = 0; i + 1 < path.size() && parent; i++)
            parent = regstore::FindSubKey(*parent, path[i]);
        Key* target = parent ? regstore::FindSubKey(*parent, path.back()) : nullptr;
        if (!target)
            return ERROR_FILE_NOT_FOUND;
        if (!target->subKeys.empty())
            return ERROR_ACCESS_DENIED;  // Windows deletes only a key without sub-keys
        regstore::RemoveSubKey(*parent, target);
        MarkDeleted(r, path, false);
        return write.Commit();
    });
}

LONG WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    return Guarded([&](Registry& r) -> LONG {
        Handle* h;
        LONG status = Enter(r, hKey, &h);
        if (status)
            return status;
        std::vector<std::string_view> names = SplitNames(lpSubKey);
        regstore::StoreWrite write(r.store);
        status = write.Begin();
        Key* key;
        if (!status)
            status = Resolve(r, *h, false, &key);
        if (status)
            return status;
        if (names.empty()) {
            // The key stays; its sub-keys and values go.
            if (key->subKeys.empty() && key->values.empty())
                return ERROR_SUCCESS;
            regstore::ClearKey(*key);
            MarkDeleted(r, h->path, true);
            return write.Commit();
        }
        Key* parent = Descend(key, names, names.size() - 1);
        Key* target = parent ? regstore::FindSubKey(*parent, names.back()) : nullptr;
        if (!target)
            return ERROR_FILE_NOT_FOUND;
        regstore::RemoveSubKey(*parent, target);
        MarkDeleted(r, PathOf(*h, names), false);
        return write.Commit();
    });
}

LONG WINAPI RegCloseKey(HKEY hKey)
{
    return Guarded([&](Registry& r) -> LONG {
        bool isPredefined;
        Handle* h = Lookup(r, hKey, &isPredefined);
        if (!h)
            return ERROR_INVALID_HANDLE;
        if (isPredefined)
            return ERROR_SUCCESS;
        size_t slot = ((uintptr_t)hKey - kHandleBase) / kHandleStep;
        r.handles[slot].reset();
        r.freeSlots.push_back(slot);
        return ERROR_SUCCESS;
    });
}

}  // extern "C"
