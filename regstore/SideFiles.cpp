/*
 * The side files of a store, checked before SQLite uses them; see
 * SideFiles.h.
 */
#include "SideFiles.h"
#include "SqliteStore.h"
#include "StoreWait.h"

#include <sqlite3.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace regdb {

namespace {

const char kGuardedVfs[] = "tavrin-guarded";
const char kAdvice[] = "; it was not used (remove it to use the store)";

std::string g_refusal;  // the guarding VFS's last refusal, until taken
std::string g_failure;  // the last side file that could not be opened, until taken

// The stores opened through the guarding VFS, by the names SQLite gives
// their files: only their side files are judged by the guarded open, as
// another database of the process (a server's own) is none of this.
std::mutex g_storesMutex;
std::set<std::string>* g_stores = new std::set<std::string>;
// Those of them that were in WAL mode when SQLite opened them. Told by
// SQLite's own descriptor: a descriptor of the store's file opened and
// closed here would drop every lock this process holds on the file.
std::set<std::string>* g_walStores = new std::set<std::string>;

bool Registered(const std::string& store)
{
    std::lock_guard<std::mutex> lock(g_storesMutex);
    return g_stores->count(store) != 0;
}

bool OpenedInWal(const std::string& store)
{
    std::lock_guard<std::mutex> lock(g_storesMutex);
    return g_walStores->count(store) != 0;
}

// The system's open as SQLite's unix VFS had it before the guard.
typedef int (*OpenCall)(const char*, int, int);
OpenCall g_systemOpen = nullptr;

// The one side file at side, beside the store at dbPath, looked at by name.
std::string CheckOne(const std::string& side, unsigned owner)
{
    struct stat st;
    if (lstat(side.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::string();
        return side + " beside it cannot be looked at (" + strerror(errno) + "); it was not used";
    }
    return TrustedSideFile(side, st, owner);
}

// The store a side file belongs to: its name without the suffix; *suffix
// the suffix.
bool StoreOf(const char* name, std::string* store, const char** suffix = nullptr)
{
    if (!name)
        return false;
    size_t n = strlen(name);
    for (const char* s : kSideFileSuffixes) {
        size_t len = strlen(s);
        if (n > len && strcmp(name + n - len, s) == 0) {
            store->assign(name, n - len);
            if (suffix)
                *suffix = s;
            return true;
        }
    }
    return false;
}

bool IsJournal(const char* suffix)
{
    return suffix && strcmp(suffix, kJournalSuffix) == 0;
}

std::string CheckSideFile(const char* name)
{
    std::string store;
    if (!StoreOf(name, &store))
        return std::string();
    unsigned owner = StoreOwner(store);
    std::string problem = CheckOne(name, owner);
    // The write-ahead log's index is opened by SQLite's own code, right
    // after the log: looked at with it.
    if (problem.empty() && strcmp(name + store.size(), kWalSuffix) == 0)
        problem = CheckOne(store + kShmSuffix, owner);
    return problem;
}

// The open SQLite's unix VFS makes of every file. A side file of a store
// is judged by the descriptor opened, which is the file SQLite then uses,
// whatever was renamed in or out of the name meanwhile; and one that
// is there already is opened, never made, so that nobody else's file is
// ever taken for a new one (and chowned to the store's owner by SQLite).
int GuardedOpenCall(const char* path, int flags, int mode)
{
    std::string store;
    if (!StoreOf(path, &store) || !Registered(store))
        return g_systemOpen(path, flags, mode);
    int saved = errno;
    unsigned owner = StoreOwner(store);
    // A reader who is not the owner makes no file beside the store: it
    // would be that user's, and lock the owner out.
    bool mayMake = geteuid() == owner || geteuid() == 0;
    bool refusedToMake = (flags & O_CREAT) && !mayMake;
    if ((flags & O_CREAT) && mayMake) {
        int fd = g_systemOpen(path, flags | O_EXCL | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0)
                g_failure = std::string(path) + " beside it cannot be made (" + strerror(errno) + ")";
            else
                g_failure.clear();
            return fd;
        }
    }
    flags &= ~(O_CREAT | O_EXCL);
    // Never held up by a FIFO put there.
    int fd = g_systemOpen(path, flags | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        int e = errno;
        g_failure = e != ENOENT ? std::string(path) + " beside it cannot be opened (" + strerror(e) + ")"
                    : mayMake   ? std::string(path) + " is not beside it"
                                : std::string(path) + " is not beside it, and only the store's owner may make it "
                                                      "(a run of tavrin or tavrin-store check by the owner does)";
        // As a directory that this user may not write refuses it.
        if (e == ENOENT && refusedToMake)
            e = EACCES;
        errno = e;
        return -1;
    }
    struct stat st;
    std::string problem = fstat(fd, &st) == 0 ? TrustedSideFile(path, st, owner)
                                              : std::string(path) + " beside it cannot be looked at (" +
                                                    strerror(errno) + "); it was not used";
    if (!problem.empty()) {
        close(fd);
        g_refusal = problem;
        errno = EACCES;
        return -1;
    }
    if (!(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    g_failure.clear();
    errno = saved;
    return fd;
}

sqlite3_vfs* Base(sqlite3_vfs* vfs)
{
    return (sqlite3_vfs*)vfs->pAppData;
}

// The store's file, just opened: whether its header says WAL mode (the
// file format's read and write versions, bytes 18 and 19, are 2). Read
// before any lock, as the mode changes only at a store's first change.
bool HeaderSaysWal(sqlite3_file* file)
{
    unsigned char versions[2] = {0, 0};
    return file->pMethods && file->pMethods->xRead(file, versions, sizeof versions, 18) == SQLITE_OK &&
           versions[0] == 2 && versions[1] == 2;
}

int GuardedOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
        {
            std::lock_guard<std::mutex> lock(g_storesMutex);
            g_stores->insert(name);
        }
        int rc = Base(vfs)->xOpen(Base(vfs), name, file, flags, outFlags);
        if (rc == SQLITE_OK) {
            bool wal = HeaderSaysWal(file);
            std::lock_guard<std::mutex> lock(g_storesMutex);
            if (wal)
                g_walStores->insert(name);
            else
                g_walStores->erase(name);
        }
        return rc;
    }
    if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) {
        std::string problem = CheckSideFile(name);
        std::string store;
        if (problem.empty() && (flags & SQLITE_OPEN_MAIN_JOURNAL) && StoreOf(name, &store) && OpenedInWal(store))
            problem = std::string(name) + " beside it is a rollback journal, which a store in WAL mode never has" +
                      kAdvice;
        if (!problem.empty()) {
            g_refusal = problem;
            file->pMethods = nullptr;  // nothing to close
            return SQLITE_CANTOPEN;
        }
    }
    return Base(vfs)->xOpen(Base(vfs), name, file, flags, outFlags);
}

// SQLite asks whether a journal is there before it opens it to play it
// back: a refused one ends the read at once, without a wait for the lock
// that a playback takes. A store in WAL mode has no journal to play back,
// whatever lies at its name.
int GuardedAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result)
{
    std::string problem = CheckSideFile(name);
    if (!problem.empty()) {
        g_refusal = problem;
        return SQLITE_IOERR_ACCESS;
    }
    std::string store;
    const char* suffix = nullptr;
    if (StoreOf(name, &store, &suffix) && IsJournal(suffix) && OpenedInWal(store)) {
        *result = 0;
        return SQLITE_OK;
    }
    return Base(vfs)->xAccess(Base(vfs), name, flags, result);
}

// SQLite's own retries (of a read of the log, while others hold its
// locks) sleep through here: none past what is left of the one bound.
int GuardedSleep(sqlite3_vfs* vfs, int micros)
{
    int64_t left = WaitLeftMs();
    if (left <= 0)
        return 0;
    if ((int64_t)micros > left * 1000)
        micros = (int)(left * 1000);
    return Base(vfs)->xSleep(Base(vfs), micros);
}

std::string Octal(unsigned mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

}  // namespace

const char* FileKindWords(unsigned mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string TrustedSideFile(const std::string& side, const struct stat& st, unsigned owner)
{
    if (!S_ISREG(st.st_mode))
        return side + " beside it is " + FileKindWords(st.st_mode) + ", not SQLite's own file" + kAdvice;
    if (st.st_nlink != 1)
        return side + " beside it has other names as well, as no file of SQLite's has" + kAdvice;
    if (st.st_uid != owner)
        return side + " beside it belongs to user " + std::to_string((unsigned long)st.st_uid) +
               ", not to the store's owner" + kAdvice;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return side + " beside it may be written by others than its owner (mode " + Octal(st.st_mode) +
               "); it was not used (chmod go-w it once sure that nobody else wrote it, else remove it)";
    return std::string();
}

unsigned StoreOwner(const std::string& dbPath)
{
    struct stat db;
    return stat(dbPath.c_str(), &db) == 0 ? db.st_uid : geteuid();
}

std::string CheckSideFiles(const std::string& dbPath)
{
    unsigned owner = StoreOwner(dbPath);
    for (const char* suffix : kSideFileSuffixes) {
        std::string problem = CheckOne(dbPath + suffix, owner);
        if (!problem.empty())
            return problem;
    }
    return std::string();
}

const char* GuardedVfsName()
{
    static std::once_flag once;
    static sqlite3_vfs guarded;
    std::call_once(once, [] {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        guarded = *base;
        guarded.pNext = nullptr;
        guarded.zName = kGuardedVfs;
        guarded.pAppData = base;
        guarded.xOpen = GuardedOpen;
        guarded.xAccess = GuardedAccess;
        guarded.xSleep = GuardedSleep;
        if (base->iVersion >= 3 && base->xGetSystemCall && base->xSetSystemCall) {
            g_systemOpen = (OpenCall)base->xGetSystemCall(base, "open");
            if (g_systemOpen)
                base->xSetSystemCall(base, "open", (sqlite3_syscall_ptr)GuardedOpenCall);
        }
        sqlite3_vfs_register(&guarded, 0);
    });
    return kGuardedVfs;
}

std::string TakeSideFileRefusal()
{
    std::string refusal;
    refusal.swap(g_refusal);
    return refusal;
}

std::string TakeSideFileFailure()
{
    std::string failure;
    failure.swap(g_failure);
    return failure;
}

}  // namespace regdb
