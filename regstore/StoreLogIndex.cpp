/*
 * The header of a store's log index, read through a mapping; see
 * StoreLogIndex.h.
 */
#include "StoreLogIndex.h"

#include "SideFiles.h"
#include "SqliteStore.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace regdb {

// A descriptor of the index is never closed: closing one would drop
// every lock this process holds on the file, its SQLite connections'
// among them.
const volatile unsigned char* MapLogIndex(const std::string& store)
{
    const size_t size = 2 * kIndexHeaderSize;
    const std::string path = store + kShmSuffix;
    struct Mapped {
        dev_t dev;
        ino_t ino;
        const volatile unsigned char* bytes;
    };
    static std::vector<Mapped>* mapped = new std::vector<Mapped>;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    for (const Mapped& m : *mapped)
        if (m.dev == st.st_dev && m.ino == st.st_ino)
            return m.bytes;
    if (st.st_size < (off_t)size)
        return nullptr;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // The file mapped is judged by its descriptor, as SQLite's own open
    // of it is: one of another user's, or that others may write, would
    // tell this process of commits that never were, or of none.
    struct stat opened;
    void* map = MAP_FAILED;
    if (fstat(fd, &opened) == 0 && TrustedSideFile(path, opened, StoreOwner(store)).empty() &&
        opened.st_size >= (off_t)size)
        map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    const volatile unsigned char* bytes = map == MAP_FAILED ? nullptr : (const volatile unsigned char*)map;
    mapped->push_back({opened.st_dev, opened.st_ino, bytes});
    return opened.st_dev == st.st_dev && opened.st_ino == st.st_ino ? bytes : nullptr;
}

bool ReadIndexHeader(const volatile unsigned char* index, unsigned char* header)
{
    // Copied in words, not bytes: the layer looks at every call. A copy
    // torn by a writer shows as two copies that differ.
    unsigned char both[2 * kIndexHeaderSize];
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    memcpy(both, (const void*)index, sizeof both);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const size_t kIsInit = 12;
    if (memcmp(both, both + kIndexHeaderSize, kIndexHeaderSize) != 0 || both[kIsInit] != 1)
        return false;
    memcpy(header, both, kIndexHeaderSize);
    return true;
}

}  // namespace regdb
