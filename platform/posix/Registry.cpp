/*
 * The Win32 registry functions, 8-bit forms, over the SQLite store of
 * SqliteStore.cpp. Only POSIX code lives here.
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
 * One mutex serialises all calls of a process.
 */
#include "AsciiFold.h"
#include "KeyPath.h"
#include "RootKeys.h"
#include "SqliteStore.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using regdb::Cursor;
using regdb::KeyEntry;
using regdb::KeyId;
using regdb::RootKey;
using regdb::ValueEntry;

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

// Handles of opened keys are HKEY values from kHandleBase in steps of
// kHandleStep, far from the predefined keys and never null.
const uintptr_t kHandleBase = 0x1000;
const uintptr_t kHandleStep = 4;

// The id a root key missing from the store reads as: no key has it as
// parent, so it has no sub-keys and no values.
const KeyId kMissingKey = -1;

const uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;  // 1970 in 100 ns since 1601

// What tells one state of a file from another, to try an unusable store
// again once it changed.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileStamp& o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
               ctimeNs == o.ctimeNs;
    }
};

FileStamp StampOf(const std::string& path)
{
    FileStamp s;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    s.ctimeNs = (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

// One store file and its database, shared by the handles opened in it.
struct Store {
    std::string path;
    regdb::Database db;
    LONG unusable = 0;  // non-zero: every call fails with it until the file changes
    FileStamp stamp;    // the file as it was when found unusable
    FileStamp known;    // the file the database stands for, once there is one
};

// Whether the file at the store's path is still the one its database
// stands for: one removed or put in its place (a restore, a test) is a
// store of its own, and SQLite would go on with the old inode.
bool SameFile(Store& store)
{
    FileStamp now = StampOf(store.path);
    if (!store.known.exists) {
        store.known = now;
        return true;
    }
    return now.exists && now.dev == store.known.dev && now.ino == store.known.ino;
}

// One enumeration of a handle: the cursor, the key it walks, the index of
// the entry it gave last (-1 before the first), and that entry, the
// cursor's own row, which stands while the cursor is Live().
template <typename Entry>
struct Enumeration {
    std::unique_ptr<Cursor> cursor;
    KeyId of = 0;
    int64_t at = -1;
    const Entry* entry = nullptr;
};

struct Handle {
    std::shared_ptr<Store> store;   // for a predefined key: the store it last used
    const RootKey* root = nullptr;  // a root key's handle: found by its path on every call
    KeyId parent = 0;               // otherwise: the key, and where it must still be
    std::string folded;
    KeyId id = 0;
    size_t depth = 0;   // levels below the top
    REGSAM access = 0;  // rights granted at the open

    Enumeration<KeyEntry> keys;
    FILETIME keysTime = {0, 0};  // the store's time when the sub-key walk began
    Enumeration<ValueEntry> values;
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<Store> current;            // the store that the environment names now
    Handle predefined[regdb::kRootKeyCount];   // in the order of kRootKeys
    std::vector<std::unique_ptr<Handle>> handles;  // slot i is kHandleBase + i * kHandleStep
    std::vector<size_t> freeSlots;
    std::set<std::string> reported;  // store files already complained about

    Registry();
};

std::vector<std::string_view> SplitNames(const char* text);

// Set in a child after fork(): the parent's connections must not be used there.
volatile bool g_forked = false;

// Set once a call failed because the store itself could not be used: a
// file that is not a store or is damaged (side files refused included),
// a store busy past the wait, a failing read or write. Never for a
// missing key, a missing or empty store, or a refused right.
bool g_registryFailed = false;

// A child is a process of its own: what failed in the parent is not its failure.
void AfterForkInChild()
{
    g_forked = true;
    g_registryFailed = false;
}

Registry::Registry()
{
    for (size_t i = 0; i < regdb::kRootKeyCount; i++) {
        predefined[i].root = &regdb::kRootKeys[i];
        predefined[i].depth = SplitNames(regdb::kRootKeys[i].storedPath).size();
        predefined[i].access = ~(REGSAM)0;
    }
    pthread_atfork(nullptr, nullptr, AfterForkInChild);
}

// Never destroyed: server modules may still call in while the process exits.
Registry& State()
{
    static Registry* registry = new Registry;
    return *registry;
}

// Names of a key path, split at '\'; empty names (as after a trailing '\')
// are skipped.
std::vector<std::string_view> SplitNames(const char* text)
{
    std::vector<std::string_view> names;
    names.reserve(8);  // a class's path has five: one allocation for the lookup's every open
    if (text)
        regdb::ForEachKeyName(text, [&](std::string_view name) {
            names.push_back(name);
            return true;
        });
    return names;
}

// Every store that a handle of this process uses.
template <typename Visit>
void ForEachStore(Registry& r, Visit visit)
{
    if (r.current)
        visit(*r.current);
    for (Handle& h : r.predefined)
        if (h.store && h.store != r.current)
            visit(*h.store);
    for (std::unique_ptr<Handle>& h : r.handles)
        if (h && h->store && h->store != r.current)
            visit(*h->store);
}

// The first complaint about each store file; later ones would only repeat it.
void Report(Registry& r, const Store& store, const char* what, const std::string& reason)
{
    if (!r.reported.insert(std::string(what) + '\n' + store.path).second)
        return;
    fprintf(stderr, "tavrin: %s registry store %s: %s\n", what, store.path.c_str(), reason.c_str());
    fflush(stderr);
}


bool StoreFailure(LONG status)
{
    return status == ERROR_BADDB || status == regdb::kErrorRegistryBusy || status == regdb::kErrorRegistryIoFailed;
}

enum class Doing { kReading, kChanging };

// Passes a status on, saying once what the user must know: a file that is
// not a store (it then stays unusable until it changes), a store that
// other processes kept too long, a read or write that failed.
LONG Outcome(Registry& r, Store& store, LONG status, const std::string& reason, Doing doing = Doing::kReading)
{
    if (StoreFailure(status))
        g_registryFailed = true;
    const std::string& why = reason.empty() ? store.db.LastError() : reason;
    if (status == ERROR_BADDB) {
        store.unusable = status;
        store.stamp = StampOf(store.path);
        Report(r, store, "cannot read", why);
    } else if (status == regdb::kErrorRegistryBusy) {
        Report(r, store, "gave up waiting for",
               "other processes held it for more than " + std::to_string(regdb::kBusyTimeoutMs / 1000) + " s" +
                   (doing == Doing::kChanging ? "; nothing was changed" : ""));
    } else if (status == regdb::kErrorRegistryIoFailed) {
        Report(r, store, "cannot use", why);
    }
    return status;
}

// Opens the store at path for this process.
std::shared_ptr<Store> OpenStore(Registry& r, const std::string& path)
{
    std::shared_ptr<Store> store(new Store);
    store->path = path;
    store->known = StampOf(path);
    std::string reason;
    LONG status = store->db.Open(path, regdb::OpenMode::kReadOrWrite, &reason);
    if (status) {
        store->unusable = status;
        store->stamp = StampOf(path);
        if (StoreFailure(status))
            Outcome(r, *store, status, reason);
        else
            Report(r, *store, "cannot read", reason);
    }
    return store;
}

// Gives an unusable store another try once its file changed.
LONG Usable(Registry& r, Store& store)
{
    if (store.unusable && !(StampOf(store.path) == store.stamp)) {
        std::string reason;
        LONG status = store.db.Open(store.path, regdb::OpenMode::kReadOrWrite, &reason);
        store.unusable = 0;
        if (status) {
            store.unusable = status;
            store.stamp = StampOf(store.path);
            if (StoreFailure(status))
                g_registryFailed = true;
            Report(r, store, "cannot read", reason);
        }
    }
    return store.unusable;
}

// The handle behind hKey, or null. *isPredefined tells a predefined key.
Handle* Lookup(Registry& r, HKEY hKey, bool* isPredefined)
{
    *isPredefined = false;
    for (size_t i = 0; i < regdb::kRootKeyCount; i++) {
        if (hKey == regdb::kRootKeys[i].hkey) {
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

// Looks up the handle and the store it works on: for a predefined key the
// one the environment names now. Returns 0 or a status.
LONG Enter(Registry& r, HKEY hKey, Handle** handle)
{
    bool isPredefined;
    *handle = Lookup(r, hKey, &isPredefined);
    if (!*handle)
        return ERROR_INVALID_HANDLE;
    Handle& h = **handle;
    if (isPredefined) {
        std::string path = regdb::StorePathFromEnvironment();
        if (!r.current || r.current->path != path || !SameFile(*r.current))
            r.current = OpenStore(r, path);
        if (h.store != r.current) {
            h.keys.cursor.reset();
            h.values.cursor.reset();
            h.store = r.current;
        }
    }
    return Usable(r, *h.store);
}

// The key that h stands for. A root key that the store lacks reads as
// kMissingKey, or, with create set, is made (inside a change only).
LONG Resolve(Handle& h, bool create, KeyId* key)
{
    regdb::Database& db = h.store->db;
    if (!h.root) {
        bool alive = false;
        LONG status = db.KeyAlive(h.parent, h.folded, h.id, &alive);
        if (status)
            return status;
        if (!alive)
            return ERROR_KEY_DELETED;
        *key = h.id;
        return ERROR_SUCCESS;
    }
    KeyId id = regdb::kTopKey;
    for (std::string_view name : SplitNames(h.root->storedPath)) {
        LONG status;
        if (create) {
            status = db.CreateKey(id, name, &id, nullptr);
        } else {
            KeyEntry entry;
            status = db.FindKey(id, name, &entry);
            id = entry.id;
            if (status == ERROR_FILE_NOT_FOUND) {
                *key = kMissingKey;
                return ERROR_SUCCESS;
            }
        }
        if (status)
            return status;
    }
    *key = id;
    return ERROR_SUCCESS;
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

// A new handle on the key that h stands for (names empty) or on entry
// under parent.
HKEY NewHandle(Registry& r, const Handle& h, size_t levels, KeyId parent, const KeyEntry& entry, REGSAM rights)
{
    bool sameKey = levels == 0;
    std::unique_ptr<Handle> n(new Handle);
    n->store = h.store;
    n->access = rights;
    n->depth = h.depth + levels;
    if (sameKey) {
        n->root = h.root;
        n->parent = h.parent;
        n->folded = h.folded;
        n->id = h.id;
    } else {
        n->parent = parent;
        n->folded = entry.folded;
        n->id = entry.id;
    }
    return AddHandle(r, std::move(n));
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
        if (g_forked) {
            g_forked = false;
            ForEachStore(r, [](Store& s) { s.db.ForgetAfterFork(); });
        }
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
    LONG status = Enter(r, hKey, &h);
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
    LONG status = Enter(r, hKey, &parent);
    if (status)
        return status;
    std::vector<std::string_view> names = SplitNames(lpSubKey);
    bool writable = parent->store->db.Writable() != 0;
    bool explicitWrite;
    REGSAM rights = GrantedRights(samDesired, writable, &explicitWrite);
    regdb::Database& db = parent->store->db;

    KeyId key;
    status = Resolve(*parent, false, &key);
    if (status)
        return Outcome(r, *parent->store, status, std::string());
    KeyId under = 0;
    KeyEntry entry;
    status = Walk(db, key, names, names.size(), &under, &entry);
    if (status == ERROR_SUCCESS) {
        if (explicitWrite && !writable)
            return ERROR_ACCESS_DENIED;
        if (lpdwDisposition)
            *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        *phkResult = NewHandle(r, *parent, names.size(), under, entry, rights);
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
        LONG status = CursorNext(*e.cursor, &e.entry);
        if (status)
            return status == ERROR_NO_MORE_ITEMS ? status : Outcome(r, *h.store, status, std::string());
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

}  // namespace

extern "C" {

int PlatformRegistryFailed(void)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return g_registryFailed ? 1 : 0;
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
        ValueEntry v;
        status = h->store->db.GetValue(key, lpValueName ? lpValueName : "", &v);
        if (status)
            return status == ERROR_FILE_NOT_FOUND ? status : Outcome(r, *h->store, status, std::string());
        return CopyValueData(v, lpType, lpData, lpcbData);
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
        if (isPredefined)
            return ERROR_SUCCESS;
        size_t slot = ((uintptr_t)hKey - kHandleBase) / kHandleStep;
        r.handles[slot].reset();
        r.freeSlots.push_back(slot);
        return ERROR_SUCCESS;
    });
}

}  // extern "C"
