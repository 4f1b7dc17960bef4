/*
 * Win32 registry functions over the registry store, for platforms without
 * Windows. Implementation here must contain only POSIX specific code.
 *
 * The handle table and the store each handle works on; see
 * RegistryState.h.
 */
#include "RegistryState.h"

#include "lib/regkeys/KeyPath.h"
#include "lib/text/StatusWords.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

namespace posixreg {

namespace {

// Handles of opened keys are HKEY values from kHandleBase in steps of
// kHandleStep, far from the predefined keys and never null.
const uintptr_t kHandleBase = 0x1000;
const uintptr_t kHandleStep = 4;

// The id a root key missing from the store reads as: no key has it as
// parent, so it has no sub-keys and no values.
const KeyId kMissingKey = -1;

// How long reads may go on without a look at the store's path (MustLook).
const int64_t kReadLookKeptMs = 100;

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

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Whether a call must look at the store's path for a file put in its
// place. A change always looks, so that it never goes into a file that is
// gone. A read need not while the read of the last call stands (no other
// process committed to the file it reads), for up to kReadLookKeptMs
// since the last look: so a walk through a million keys costs no look at
// the file system per key, and a file put in the store's place is still
// read within that time.
bool MustLook(Store& store, bool changing)
{
    int64_t now = NowMs();
    if (!changing && now - store.lookedAtMs < kReadLookKeptMs && store.db.ReadStands())
        return false;
    store.lookedAtMs = now;
    return true;
}

}  // namespace

namespace {

// Set in a child after fork(): the parent's connections must not be used there.
volatile bool g_forked = false;

// Set once a call failed because the store itself could not be used
// (RegistryFailed).
bool g_registryFailed = false;

// A child is a process of its own: what failed in the parent is not its failure.
void AfterForkInChild()
{
    g_forked = true;
    g_registryFailed = false;
}

// The end of the process lets go of every store, whichever way it ends
// (the tool's Quit, a return from main, a server module's exit), so that
// the log is emptied and the file alone holds the store once nothing uses
// it. A call still running on another thread keeps its store; a call that
// comes later (a module's at its unloading) connects anew.
void LetGoAtExit()
{
    Registry& r = State();
    std::unique_lock<std::mutex> lock(r.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    ForgetParentAfterFork(r);
    ForEachStore(r, [](Store& s) { s.db.LetGo(); });
}

}  // namespace

Registry::Registry()
{
    for (size_t i = 0; i < regdb::kRootKeyCount; i++) {
        predefined[i].root = &regdb::kRootKeys[i];
        predefined[i].depth = SplitNames(regdb::kRootKeys[i].storedPath).size();
        predefined[i].access = ~(REGSAM)0;
    }
    pthread_atfork(nullptr, nullptr, AfterForkInChild);
    atexit(LetGoAtExit);
}

Registry& State()
{
    static Registry* registry = new Registry;
    return *registry;
}

std::vector<std::string_view> SplitNames(const char* text)
{
    std::vector<std::string_view> names;
    names.reserve(8);  // a class's path has five: one allocation
    SplitNames(text, &names);
    return names;
}

void SplitNames(const char* text, std::vector<std::string_view>* names)
{
    names->clear();
    if (text)
        regdb::ForEachKeyName(text, [&](std::string_view name) {
            names->push_back(name);
            return true;
        });
}

void ForgetParentAfterFork(Registry& r)
{
    if (g_forked) {
        g_forked = false;
        ForEachStore(r, [](Store& s) { s.db.ForgetAfterFork(); });
    }
}

bool RegistryFailed()
{
    return g_registryFailed;
}

namespace {

// The first complaint about each store file; later ones would only repeat it.
void Report(Registry& r, const Store& store, const char* what, const std::string& reason)
{
    if (!r.reported.insert(std::string(what) + '\n' + store.path).second)
        return;
    fprintf(stderr, "tavrin: %s%sregistry store %s: %s\n", what, *what ? " " : "", store.path.c_str(),
            reason.c_str());
    fflush(stderr);
}


bool StoreFailure(LONG status)
{
    return status == ERROR_BADDB || status == regdb::kErrorRegistryBusy || status == regdb::kErrorRegistryIoFailed;
}

}  // namespace

LONG Outcome(Registry& r, Store& store, LONG status, const std::string& reason, Doing doing)
{
    if (StoreFailure(status))
        g_registryFailed = true;
    const std::string why =
        reason.empty() ? statuswords::StoreWords((uint32_t)status, store.db.LastError(), regdb::BusyTimeoutMs())
                       : reason;
    if (status == ERROR_BADDB) {
        store.unusable = status;
        store.stamp = StampOf(store.path);
        Report(r, store, doing == Doing::kChanging ? "cannot change" : "cannot read", why);
    } else if (status == regdb::kErrorRegistryBusy) {
        Report(r, store, "gave up waiting for", why + (doing == Doing::kChanging ? "; nothing was changed" : ""));
    } else if (status == regdb::kErrorRegistryIoFailed) {
        Report(r, store, "cannot use", why);
    } else if (status == ERROR_SUCCESS && doing == Doing::kChanging && !store.db.HeldLogNote().empty()) {
        Report(r, store, "", store.db.HeldLogNote());
    }
    return status;
}

namespace {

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

}  // namespace

Handle* Lookup(Registry& r, HKEY hKey, bool* isPredefined)
{
    *isPredefined = false;
    // An opened key's first: a walk makes three calls on them per key.
    uintptr_t opened = (uintptr_t)hKey - kHandleBase;
    if ((uintptr_t)hKey >= kHandleBase && opened % kHandleStep == 0 && opened / kHandleStep < r.handles.size())
        return r.handles[opened / kHandleStep].get();
    for (size_t i = 0; i < regdb::kRootKeyCount; i++) {
        if (hKey == regdb::kRootKeys[i].key->hkey) {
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

namespace {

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

}  // namespace

LONG Enter(Registry& r, HKEY hKey, Handle** handle, bool changing)
{
    bool isPredefined;
    *handle = Lookup(r, hKey, &isPredefined);
    if (!*handle)
        return ERROR_INVALID_HANDLE;
    Handle& h = **handle;
    if (isPredefined) {
        if (!r.current || !regdb::EnvironmentNamesStore(r.current->path) ||
            (MustLook(*r.current, changing) && !SameFile(*r.current)))
            r.current = OpenStore(r, regdb::StorePathFromEnvironment());
        if (h.store != r.current) {
            h.keys.cursor.reset();
            h.values.cursor.reset();
            h.store = r.current;
        }
    }
    return Usable(r, *h.store);
}

LONG Resolve(Handle& h, bool create, KeyId* key)
{
    regdb::Database& db = h.store->db;
    // Found once in each read: nothing can change the keys while it
    // stands, and every call on a handle asks again.
    uint64_t read = create ? 0 : db.StandingRead();
    if (read && h.resolvedIn == read) {
        *key = h.root ? h.resolved : h.id;
        return ERROR_SUCCESS;
    }
    if (!h.root) {
        bool alive = false;
        LONG status = db.KeyAlive(h.parent, h.folded, h.id, &alive);
        if (status)
            return status;
        if (!alive)
            return ERROR_KEY_DELETED;
        h.resolvedIn = db.StandingRead();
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
                id = kMissingKey;
                break;
            }
        }
        if (status)
            return status;
    }
    *key = id;
    if (!create) {
        h.resolvedIn = db.StandingRead();
        h.resolved = id;
    }
    return ERROR_SUCCESS;
}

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
        n->resolvedIn = h.store->db.StandingRead();  // the read in which the open found it
    }
    return AddHandle(r, std::move(n));
}

void RemoveHandle(Registry& r, HKEY hKey)
{
    size_t slot = ((uintptr_t)hKey - kHandleBase) / kHandleStep;
    r.handles[slot].reset();
    r.freeSlots.push_back(slot);
}

}  // namespace posixreg
