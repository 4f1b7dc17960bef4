/*
 * The registry store behind posix/Registry.cpp: a tree of keys and values
 * in memory, loaded from one text file and written back to it whole. Only
 * the posix/Registry*.cpp files include this header. The file format, the
 * encodings read and the fate of a damaged file are described at the top
 * of RegistryStore.cpp.
 *
 * A tree lives in one arena: reading a file allocates its keys one after
 * another, and the next read drops the whole arena at once rather than
 * freeing a few hundred thousand blocks. Keys and values removed while a
 * tree is in use keep their room until then.
 *
 * Nothing here locks a mutex: the caller serialises every use of a Store.
 * Every name is hidden from the dynamic symbol table, so that a server
 * module loaded by the tool never binds one of its own names to these.
 */
#ifndef TAVRIN_POSIX_REGISTRYSTORE_H
#define TAVRIN_POSIX_REGISTRYSTORE_H

#include "Platform.h"

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace regstore __attribute__((visibility("hidden"))) {

// Longest key name, in characters, that a key may be created with.
const size_t kMaxKeyNameLength = 255;

// Status for a store file that could not be written (not in the Win32
// header set that the project declares).
const LONG kErrorRegistryIoFailed = 1016;

using Text = std::pmr::string;

struct LoadIndex;

struct Value {
    Text name;   // as first created; empty for the key's default value
    DWORD type;  // REG_SZ, REG_DWORD, ... or any other number
    Text data;   // the bytes as the 8-bit functions hand them out
};

struct Key {
    explicit Key(std::pmr::memory_resource* arena) : name(arena), subKeys(arena), values(arena) {}

    Text name;                       // as first created
    std::pmr::vector<Key*> subKeys;  // in the order of their names with a-z upper-cased
    std::pmr::vector<Value> values;  // in creation order
    LoadIndex* loadIndex = nullptr;  // only while a file is being read
};

// What tells one state of the store file from another: any write replaces
// the file by a new one, so its inode changes along with its times.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
};

struct Store {
    Store();
    ~Store();

    std::string path;         // the file the tree stands for
    bool loaded = false;      // path has been read at least once
    FileId id;                // that file as it was when last read or written
    size_t contentHash = 0;   // hash of that file's bytes
    std::unique_ptr<std::pmr::monotonic_buffer_resource> arena;  // holds the tree
    Key* top = nullptr;       // hidden top key: its sub-keys are the five stored root keys
    LONG unusable = 0;        // non-zero: the file could not be read; every call fails with it
    uint64_t generation = 1;  // grows whenever a key object may have gone
};

// Compares names as the registry orders them: a-z upper-cased, then bytes.
int CompareNames(std::string_view a, std::string_view b);

// A sub-key by name, compared without regard to ASCII case; null if absent.
Key* FindSubKey(const Key& parent, std::string_view name);

// Inserts a new sub-key in order; the caller has made sure that it is absent.
Key* AddSubKey(Key& parent, std::string_view name);

// Takes the sub-key child (and its whole tree) out of parent.
void RemoveSubKey(Key& parent, const Key* child);

// A value by name, null or "" meaning the default value; null if absent.
Value* FindValue(Key& key, const char* name);

// Sets a value, keeping the name and place of one that exists. Returns 0
// when the value held exactly this already, else 1.
int SetValue(Key& key, const char* name, DWORD type, std::string_view data);

void DeleteValue(Key& key, const Value* value);

// Removes every sub-key and value of key.
void ClearKey(Key& key);

// The path that the store lives at for this process now: $TAVRIN_REGISTRY,
// else $XDG_DATA_HOME/tavrin/registry.reg, else
// $HOME/.local/share/tavrin/registry.reg. Empty when none can be made.
std::string StorePathFromEnvironment();

// Makes store stand for the file at path as it is on disk now: reads it
// when the path differs from the loaded one or the file changed since it
// was read or written. Returns store.unusable afterwards (0 on success).
// A missing file is an empty registry.
LONG StoreRefresh(Store& store, const std::string& path);

// Non-zero when this process may write the store at path: the file is
// writable, or it is missing and the nearest existing directory above it
// is; in both cases the directory must take the temporary file.
int StoreWritable(const std::string& path);

// Exclusive use of the store file across processes, for one change. Begin
// takes the lock file beside the store (making the directory if needed)
// and reads the file again, parsing it only when its bytes differ from
// what the tree came from: an inode number can come back at once and file
// times are coarse, so what stat tells is not enough for a writer.
// Commit writes the whole store to a temporary file beside it, flushes it
// and renames it over the store; when that fails the tree is read back
// from the file, so memory never holds what the file does not. The lock
// ends with the object.
class StoreWrite {
public:
    explicit StoreWrite(Store& store) : store_(store) {}
    ~StoreWrite();
    StoreWrite(const StoreWrite&) = delete;
    StoreWrite& operator=(const StoreWrite&) = delete;

    LONG Begin();
    LONG Commit();

private:
    Store& store_;
    int lockFd_ = -1;
};

}  // namespace regstore

#endif /* TAVRIN_POSIX_REGISTRYSTORE_H */
