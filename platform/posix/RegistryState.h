/*
 * Win32 registry functions over the registry store, for platforms without
 * Windows. Implementation here must contain only POSIX specific code.
 *
 * The registry functions' state: the table of handles and the store each
 * works on, chosen by the environment and the file's identity, with the
 * once-per-problem reports and what a fork leaves behind. Only
 * Registry.cpp, the Win32 entry points, includes this header; every name
 * is hidden from the dynamic symbol table, so that a server module loaded
 * by the tool never binds one of its own names to these.
 */
#ifndef TAVRIN_POSIX_REGISTRYSTATE_H
#define TAVRIN_POSIX_REGISTRYSTATE_H

#include "Platform.h"
#include "lib/base/Visibility.h"
#include "lib/regkeys/RootKeys.h"
#include "regstore/SqliteStore.h"

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace posixreg TAVRIN_HIDDEN {

using regdb::Cursor;
using regdb::KeyEntry;
using regdb::KeyId;
using regdb::RootKey;
using regdb::ValueEntry;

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

// One store file and its database, shared by the handles opened in it.
struct Store {
    std::string path;
    regdb::Database db;
    LONG unusable = 0;  // non-zero: every call fails with it until the file changes
    FileStamp stamp;    // the file as it was when found unusable
    FileStamp known;    // the file the database stands for, once there is one
    int64_t lookedAtMs = INT64_MIN / 2;  // when a call last looked at the path for another file
};

// One enumeration of a handle: the cursor, the key it walks, the index of
// the entry it gave last (-1 before the first), and that entry, the
// cursor's own row, which stands while the cursor is Live().
template <typename Entry>
struct Enumeration {
    std::unique_ptr<Cursor> cursor;
    KeyId of = 0;
    int64_t at = -1;
    const Entry* entry = nullptr;
    // The read (Database::StandingRead) that the cursor's batch was read
    // in, where the walk saw it read one; 0 when not known. While it still
    // stands and the cursor is Live(), entry is as the store holds it now.
    uint64_t batchIn = 0;
};

struct Handle {
    std::shared_ptr<Store> store;   // for a predefined key: the store it last used
    const RootKey* root = nullptr;  // a root key's handle: found by its path on every call
    KeyId parent = 0;               // otherwise: the key, and where it must still be
    std::string folded;
    KeyId id = 0;
    size_t depth = 0;   // levels below the top
    REGSAM access = 0;  // rights granted at the open
    uint64_t resolvedIn = 0;  // the read (Database::StandingRead) in which the key was last found
    KeyId resolved = 0;       // a root key's handle: the key found then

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
    // The keys of the last path that an open walked, in the read they were
    // found in: the next open of a path that begins the same way (each
    // CLSID's InprocServer32 below SOFTWARE\Classes\CLSID) walks the rest.
    struct WalkedPath {
        uint64_t read = 0;  // Database::StandingRead when they were found
        KeyId from = 0;
        std::vector<KeyEntry> keys;  // keys[i] is below keys[i - 1], keys[0] below from
        size_t count = 0;            // the keys found; the vector keeps its room
    } walked;
    std::vector<std::string_view> names;  // an open's sub-key split into names, kept for its room
    ValueEntry value;                     // a query's value, likewise

    Registry();
};

// The state of this process's registry functions, made at the first call.
// Never destroyed: server modules may still call in while the process exits.
Registry& State();

// In a child after fork(): lets go of the parent's connections, unused,
// before the child's first call goes on.
void ForgetParentAfterFork(Registry& r);

// Whether a call failed because the store itself could not be used: a
// file that is not a store or is damaged (side files refused included),
// a store busy past the wait, a failing read or write. Never for a
// missing key, a missing or empty store, or a refused right.
bool RegistryFailed();

// Names of a key path, split at '\'; empty names (as after a trailing '\')
// are skipped.
std::vector<std::string_view> SplitNames(const char* text);
void SplitNames(const char* text, std::vector<std::string_view>* names);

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

enum class Doing { kReading, kChanging };

// Passes a status on, saying once what the user must know: a file that is
// not a store (it then stays unusable until it changes), a store that
// other processes kept too long, a read or write that failed.
LONG Outcome(Registry& r, Store& store, LONG status, const std::string& reason, Doing doing = Doing::kReading);

// The handle behind hKey, or null. *isPredefined tells a predefined key.
Handle* Lookup(Registry& r, HKEY hKey, bool* isPredefined);

// Looks up the handle and the store it works on: for a predefined key the
// one the environment names now. changing: the call is to change the
// store, and must find a file put in its place. Returns 0 or a status.
LONG Enter(Registry& r, HKEY hKey, Handle** handle, bool changing = false);

// The key that h stands for. A root key that the store lacks reads as a
// key without sub-keys or values, or, with create set, is made (inside a
// change only).
LONG Resolve(Handle& h, bool create, KeyId* key);

// A new handle on the key that h stands for (levels 0) or on entry, levels
// below it under parent.
HKEY NewHandle(Registry& r, const Handle& h, size_t levels, KeyId parent, const KeyEntry& entry, REGSAM rights);

// Closes a handle that Lookup found and that is no predefined key.
void RemoveHandle(Registry& r, HKEY hKey);

}  // namespace posixreg

#endif /* TAVRIN_POSIX_REGISTRYSTATE_H */
