/*
 * The Win32 registry functions, 8-bit forms, over the SQLite store of
 * regstore/. Only POSIX code lives here.
 *
 * Contract, as on Windows: names of keys and values compare without regard
 * to ASCII case and keep the case they were created with; sub-keys come by
 * index in the order of their names with a-z upper-cased, values in the
 * order they were created; a null or empty value name is the default
 * value; statuses are the Win32 ones (ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA
 * with the size needed, ERROR_NO_MORE_ITEMS, ERROR_KEY_DELETED, ...).
 *
 * The store: every call that names a predefined root key looks up the
 * store's path again (TAVRIN_REGISTRY or the default) and opens that
 * database when the path changed; a handle keeps the store it was opened
 * in. Every change is one transaction, committed before the call returns,
 * so nothing depends on how the process ends. An open that asks for a
 * write right is refused with ERROR_ACCESS_DENIED when this process cannot
 * write the store, the model of a user without administrator rights;
 * read-only opens go on working. A file that is not a store makes every
 * call fail with ERROR_BADDB until the file changes, is said once on
 * standard error, and is never written.
 *
 * A handle holds its key's id, and its parent's id and folded name, by
 * which it finds out that the key has gone (ids are never given twice).
 * A root key's handle walks its path from the top on each call instead:
 * HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes and, like every
 * root key, is there even when the store has no such key.
 *
 * Enumeration keeps a cursor per handle: index i+1 after i is the next row
 * of a batch the cursor read ahead, or a keyed seek for the next batch, so
 * listing a million sub-keys is linear. Each call reads the store as of
 * one moment (Database::NewCall); the read may stand between calls, and in
 * the store's WAL mode holds up no change, so a process that stands half
 * way through an enumeration (as the tool's lookup does until it exits)
 * never holds up another's change. Any change of this process drops every
 * cursor's batch first, and index 0 always starts again from the first name.
 *
 * One mutex serialises all calls of a process. The handle table and the
 * choice of the store are RegistryState.cpp's; here are the entry points,
 * the rights each call needs, and the enumeration's seek.
 */
#include "lib/text/AsciiFold.h"
#include "lib/regkeys/KeyPath.h"
#include "lib/regkeys/RootKeys.h"
#include "regstore/SqliteStore.h"
#include "GetValueRules.h"
#include "RegistryState.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

using namespace posixreg;

namespace {

// Access bits the Win32 header set does not declare.
const REGSAM kGenericRead = 0x80000000;
const REGSAM kGenericWrite = 0x40000000;
const REGSAM kGenericExecute = 0x20000000;
const REGSAM kGenericAll = 0x10000000;
const REGSAM kMaximumAllowed = 0x02000000;
const REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

// Rights that change the store: asking for any of them needs a writable store.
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

// What each call asks of the handle it is given, as Windows asks it.
enum class Call { kQueryValue, kEnumKey, kEnumValue, kCreateKey, kSetValue, kDeleteValue, kDeleteKey, kDeleteTree };
struct CallRights {
    Call call;
    REGSAM needed;    // every one of these rights
    bool makesRoot;   // a root key missing from the store is made for it
};
const CallRights kCallRights[] = {
    {Call::kQueryValue, KEY_QUERY_VALUE, false},
    {Call::kEnumKey, KEY_ENUMERATE_SUB_KEYS, false},
    {Call::kEnumValue, KEY_QUERY_VALUE, false},
    {Call::kCreateKey, KEY_CREATE_SUB_KEY, true},
    {Call::kSetValue, KEY_SET_VALUE, true},
    {Call::kDeleteValue, KEY_SET_VALUE, false},
    // The sub-key is named, not the handle's key: Windows checks the
    // sub-key's own DELETE right, which every key of this store grants.
    {Call::kDeleteKey, 0, false},
    {Call::kDeleteTree, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, false},
};

const CallRights& RightsOf(Call call)
{
    for (const CallRights& c : kCallRights)
        if (c.call == call)
            return c;
    return kCallRights[0];
}

const uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;  // 1970 in 100 ns since 1601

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
    return name.size() <= regdb::kMaxKeyNameLength && name.find_first_of("\r\n") == std::string_view::npos;
}

// The key at names below the key id; ERROR_FILE_NOT_FOUND when one is missing.
// *entry is the last one; *parent the key it is under.
LONG Walk(regdb::Database& db, KeyId id, const std::vector<std::string_view>& names, size_t count, KeyId* parent,
          KeyEntry* entry)
{
    for (size_t i = 0; i < count; i++) {
        *parent = id;
        LONG status = db.FindKey(id, names[i], entry);
        if (status)
            return status;
        id = entry->id;
    }
    return ERROR_SUCCESS;
}

// Walk for an open, from where the last open's walk went in the same read:
// the keys its path shares with that one's are not looked up again.
// *entry: the last key, the walk's own until the next open; none for no names.
LONG WalkOnFromLast(Registry& r, regdb::Database& db, KeyId id, const std::vector<std::string_view>& names,
                    KeyId* parent, const KeyEntry** entry)
{
    Registry::WalkedPath& w = r.walked;
    uint64_t read = db.StandingRead();
    size_t same = 0;
    if (read && w.read == read && w.from == id)
        while (same < w.count && same < names.size() && asciifold::EqualFolded(names[same], w.keys[same].folded))
            same++;
    w.from = id;
    w.count = same;
    *entry = same > 0 ? &w.keys[same - 1] : nullptr;
    if (same > 0) {
        *parent = same > 1 ? w.keys[same - 2].id : id;
        id = w.keys[same - 1].id;
    }
    if (w.keys.size() < names.size())
        w.keys.resize(names.size());
    LONG status = ERROR_SUCCESS;
    for (size_t i = same; i < names.size() && !status; i++) {
        *parent = id;
        status = db.FindKeyId(id, names[i], &w.keys[i]);
        if (!status) {
            id = w.keys[i].id;
            *entry = &w.keys[i];
            w.count = i + 1;
        }
    }
    // The first look may have begun the read they were found in.
    w.read = db.StandingRead();
    return status;
}

FILETIME FiletimeOf(int64_t unixNs)
{
    FILETIME ft = {0, 0};
    if (unixNs <= 0)
        return ft;
    uint64_t t = kFiletimeUnixEpoch + (uint64_t)unixNs / 100;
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
        ForgetParentAfterFork(r);
        regdb::Database::NewCall();
        return body(r);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return regdb::kErrorRegistryIoFailed;
    }
}

// The one way a call changes the store: the handle, the rights the call
// needs of it, the transaction, then body(db, handle, key) with the
// handle's key; what body does is committed whole or not at all.
template <typename Body>
LONG Change(Registry& r, HKEY hKey, Call call, Body body)
{
    Handle* h;
    LONG status = Enter(r, hKey, &h, true);
    if (status)
        return status;
    const CallRights& rights = RightsOf(call);
    if ((h->access & rights.needed) != rights.needed)
        return ERROR_ACCESS_DENIED;
    // No read of this process may hold the store while it waits to write.
    ForEachStore(r, [](Store& s) { s.db.SuspendCursors(); });
    Store& store = *h->store;
    regdb::Database& db = store.db;
    status = db.Begin();
    if (status)
        return Outcome(r, store, status, std::string(), Doing::kChanging);
    KeyId key;
    status = Resolve(*h, rights.makesRoot, &key);
    if (!status)
        status = body(db, *h, key);
    if (status) {
        db.Rollback();
        return Outcome(r, store, status, std::string(), Doing::kChanging);
    }
    return Outcome(r, store, db.Commit(), std::string(), Doing::kChanging);
}

// The key behind a handle, for a read that the call needs rights for.
LONG EnterForRead(Registry& r, HKEY hKey, Call call, Handle** handle, KeyId* key)
{
    LONG status = Enter(r, hKey, handle);
    if (status)
        return status;
    status = Resolve(**handle, false, key);
    if (status)
        return Outcome(r, *(*handle)->store, status, std::string());
    REGSAM needed = RightsOf(call).needed;
    return ((*handle)->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG OpenOrCreate(Registry& r, HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, bool create, PHKEY phkResult,
                  LPDWORD lpdwDisposition)
{
    Handle* parent;
    LONG status = Enter(r, hKey, &parent, create);
    if (status)
        return status;
    std::vector<std::string_view>& names = r.names;
    SplitNames(lpSubKey, &names);
    bool writable = parent->store->db.Writable() != 0;
    bool explicitWrite;
    REGSAM rights = GrantedRights(samDesired, writable, &explicitWrite);
    regdb::Database& db = parent->store->db;

    KeyId key;
    status = Resolve(*parent, false, &key);
    if (status)
        return Outcome(r, *parent->store, status, std::string());
    KeyId under = 0;
    const KeyEntry* found = nullptr;
    status = WalkOnFromLast(r, db, key, names, &under, &found);
    if (status == ERROR_SUCCESS) {
        if (explicitWrite && !writable)
            return ERROR_ACCESS_DENIED;
        if (lpdwDisposition)
            *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        *phkResult = NewHandle(r, *parent, names.size(), under, found ? *found : KeyEntry(), rights);
        return ERROR_SUCCESS;
    }
    if (status != ERROR_FILE_NOT_FOUND)
        return Outcome(r, *parent->store, status, std::string());
    if (!create)
        return ERROR_FILE_NOT_FOUND;

    if (parent->depth + names.size() > regdb::kMaxKeyDepth)
        return ERROR_INVALID_PARAMETER;
    for (std::string_view name : names)
        if (!ValidNewName(name))
            return ERROR_INVALID_PARAMETER;

    bool createdLast = false;
    KeyEntry entry;
    status = Change(r, hKey, Call::kCreateKey, [&](regdb::Database& d, Handle&, KeyId at) -> LONG {
        for (std::string_view name : names) {
            under = at;
            LONG s = d.CreateKey(at, name, &at, &createdLast);
            if (s)
                return s;
        }
        entry.id = at;
        entry.folded = asciifold::Fold(names.back());
        return ERROR_SUCCESS;
    });
    if (status)
        return status;
    if (lpdwDisposition)
        *lpdwDisposition = createdLast ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = NewHandle(r, *parent, names.size(), under, entry, rights);
    return ERROR_SUCCESS;
}

// Hands out a value's type and data as RegQueryValueExA does: a buffer too
// small gets ERROR_MORE_DATA and the size needed; no buffer, just the size.
LONG CopyValueData(const ValueEntry& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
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

LONG CursorNext(Cursor& cursor, const KeyEntry** entry) { return cursor.NextKey(entry); }
LONG CursorNext(Cursor& cursor, const ValueEntry** entry) { return cursor.NextValue(entry); }

// Moves an enumeration of the handle to index: one step after the index
// it gave last, a fresh start for index 0 or an earlier one. *restarted
// tells a fresh start.
template <typename Entry>
LONG Seek(Registry& r, Handle& h, Enumeration<Entry>& e, Cursor::Kind kind, KeyId key, DWORD index,
          bool* restarted)
{
    *restarted = !e.cursor || e.of != key || index == 0 || (int64_t)index < e.at ||
                 ((int64_t)index == e.at && !e.cursor->Live());
    if (*restarted) {
        if (!e.cursor || e.of != key)
            e.cursor.reset(new Cursor(h.store->db, key, kind));
        e.cursor->Rewind();
        e.of = key;
        e.at = -1;
    }
    while (e.at < (int64_t)index) {
        // A batch read again in place (once the cursor has learned what
        // is looked up below its rows) is not seen here: batchIn then
        // stays older than the read, which only costs a lookup.
        bool fills = !e.cursor->Buffered();
        LONG status = CursorNext(*e.cursor, &e.entry);
        if (status)
            return status == ERROR_NO_MORE_ITEMS ? status : Outcome(r, *h.store, status, std::string());
        if (fills)
            e.batchIn = h.store->db.StandingRead();
        e.at++;
    }
    return ERROR_SUCCESS;
}

LONG SeekSubKey(Registry& r, Handle& h, KeyId key, DWORD index)
{
    bool restarted;
    LONG status = Seek(r, h, h.keys, Cursor::Kind::kSubKeys, key, index, &restarted);
    if (restarted)
        h.keysTime = FiletimeOf(h.store->db.ModifiedTimeNs());
    return status;
}

LONG SeekValue(Registry& r, Handle& h, KeyId key, DWORD index)
{
    bool restarted;
    return Seek(r, h, h.values, Cursor::Kind::kValues, key, index, &restarted);
}

// Whether the sub-key of key called name is the one that h's walk through
// key's sub-keys gave last, in the read that stands: *id is then its id,
// with no lookup, as a walk reads below each key it is given.
bool GivenLast(Handle& h, KeyId key, std::string_view name, KeyId* id)
{
    const Enumeration<KeyEntry>& e = h.keys;
    if (!e.cursor || e.of != key || !e.entry || !e.cursor->Live() || e.batchIn == 0 ||
        e.batchIn != h.store->db.StandingRead())
        return false;
    // The name is mostly the one the walk gave, byte for byte: folding
    // each character of both costs more than all the rest.
    const std::string& given = e.entry->name;
    if (name.size() != given.size() ||
        (memcmp(name.data(), given.data(), name.size()) != 0 && !asciifold::EqualFolded(name, given)))
        return false;
    *id = e.entry->id;
    return true;
}

}  // namespace

extern "C" {

int PlatformRegistryFailed(void)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return RegistryFailed() ? 1 : 0;
}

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
    // Every key is kept in the store: no class, no volatile keys, no security.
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
        KeyId key;
        LONG status = EnterForRead(r, hKey, Call::kQueryValue, &h, &key);
        if (status)
            return status;
        ValueEntry& v = r.value;
        status = h->store->db.GetValue(key, lpValueName ? lpValueName : "", &v);
        if (status)
            return status == ERROR_FILE_NOT_FOUND ? status : Outcome(r, *h->store, status, std::string());
        return CopyValueData(v, lpType, lpData, lpcbData);
    });
}

// The open, the query and the close in one call, and without a handle:
// a walk that reads each class's server makes one call per class. The
// sub-key is found as an open finds it and refused as an open that asks
// for the same rights is refused; the value is read as a query reads it.
LONG WINAPI RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                         LPDWORD pcbData)
{
    if ((pvData && !pcbData) || !getvalue::AsksForAType(dwFlags))
        return ERROR_INVALID_PARAMETER;
    return Guarded([&](Registry& r) -> LONG {
        Handle* parent;
        LONG status = Enter(r, hkey, &parent);
        if (status)
            return status;
        Store& store = *parent->store;
        regdb::Database& db = store.db;
        std::vector<std::string_view>& names = r.names;
        SplitNames(lpSubKey, &names);
        KeyId key;
        status = Resolve(*parent, false, &key);
        if (status)
            return Outcome(r, store, status, std::string());
        KeyId target = key;
        if (!names.empty() && GivenLast(*parent, key, names[0], &target))
            names.erase(names.begin());
        KeyId under = 0;
        const KeyEntry* found = nullptr;
        status = WalkOnFromLast(r, db, target, names, &under, &found);
        if (status)
            return status == ERROR_FILE_NOT_FOUND ? status : Outcome(r, store, status, std::string());
        if (found)
            target = found->id;
        bool writable = db.Writable() != 0;
        bool explicitWrite;
        REGSAM rights = GrantedRights(getvalue::kSubKeyAccess, writable, &explicitWrite);
        REGSAM needed = RightsOf(Call::kQueryValue).needed;
        if ((explicitWrite && !writable) || (rights & needed) != needed)
            return ERROR_ACCESS_DENIED;
        ValueEntry& v = r.value;
        status = db.GetValue(target, lpValue ? lpValue : "", &v);
        if (status)
            return status == ERROR_FILE_NOT_FOUND ? status : Outcome(r, store, status, std::string());
        return getvalue::Restricted(dwFlags, v.type, CopyValueData(v, pdwType, (LPBYTE)pvData, pcbData));
    });
}

LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                           DWORD cbData)
{
    (void)Reserved;
    if (!lpData && cbData)
        return ERROR_INVALID_PARAMETER;
    return Guarded([&](Registry& r) -> LONG {
        std::string_view data((const char*)lpData, lpData ? cbData : 0);
        return Change(r, hKey, Call::kSetValue, [&](regdb::Database& db, Handle&, KeyId key) {
            return db.SetValue(key, lpValueName ? lpValueName : "", dwType, data, nullptr);
        });
    });
}

LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                          LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass))
        return ERROR_INVALID_PARAMETER;
    return Guarded([&](Registry& r) -> LONG {
        Handle* h;
        LONG status;
        bool isPredefined;
        h = Lookup(r, hKey, &isPredefined);
        // The next index, read ahead with the cursor's last batch: it needs
        // nothing of the store, and no change of this process came between.
        if (h && !isPredefined && h->keys.cursor && h->keys.cursor->Buffered() &&
            (int64_t)dwIndex == h->keys.at + 1) {
            status = SeekSubKey(r, *h, h->keys.of, dwIndex);
        } else {
            KeyId key;
            status = EnterForRead(r, hKey, Call::kEnumKey, &h, &key);
            if (status)
                return status;
            status = SeekSubKey(r, *h, key, dwIndex);
        }
        if (status)
            return status;
        const std::string& name = h->keys.entry->name;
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
            *lpftLastWriteTime = h->keysTime;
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
        KeyId key;
        LONG status = EnterForRead(r, hKey, Call::kEnumValue, &h, &key);
        if (status)
            return status;
        status = SeekValue(r, *h, key, dwIndex);
        if (status)
            return status;
        const ValueEntry& v = *h->values.entry;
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
        return Change(r, hKey, Call::kDeleteValue, [&](regdb::Database& db, Handle&, KeyId key) {
            return db.DeleteValue(key, lpValueName ? lpValueName : "");
        });
    });
}

LONG WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return Guarded([&](Registry& r) -> LONG {
        std::vector<std::string_view> names = SplitNames(lpSubKey);
        bool isPredefined;
        Handle* h = Lookup(r, hKey, &isPredefined);
        // An empty sub-key names the handle's own key; a root key cannot go.
        if (h && names.empty() && h->root)
            return ERROR_ACCESS_DENIED;
        return Change(r, hKey, Call::kDeleteKey, [&](regdb::Database& db, Handle& hd, KeyId key) -> LONG {
            KeyId parent = hd.parent;
            KeyEntry target;
            target.id = key;
            target.folded = hd.folded;
            LONG status = Walk(db, key, names, names.size(), &parent, &target);
            if (status)
                return status;
            bool any = false;
            status = db.HasSubKeys(target.id, &any);
            if (status)
                return status;
            if (any)
                return ERROR_ACCESS_DENIED;  // Windows deletes only a key without sub-keys
            return db.DeleteTree(parent, target.folded);
        });
    });
}

LONG WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    return Guarded([&](Registry& r) -> LONG {
        std::vector<std::string_view> names = SplitNames(lpSubKey);
        return Change(r, hKey, Call::kDeleteTree, [&](regdb::Database& db, Handle&, KeyId key) -> LONG {
            if (names.empty())
                return db.ClearKey(key, nullptr);  // the key stays; its sub-keys and values go
            KeyId parent = key;
            KeyEntry entry;
            LONG status = Walk(db, key, names, names.size() - 1, &parent, &entry);
            if (status)
                return status;
            if (names.size() > 1)
                parent = entry.id;
            return db.DeleteTree(parent, names.back());
        });
    });
}

LONG WINAPI RegCloseKey(HKEY hKey)
{
    return Guarded([&](Registry& r) -> LONG {
        bool isPredefined;
        Handle* h = Lookup(r, hKey, &isPredefined);
        if (!h)
            return ERROR_INVALID_HANDLE;
        if (!isPredefined)
            RemoveHandle(r, hKey);
        return ERROR_SUCCESS;
    });
}

}  // extern "C"
