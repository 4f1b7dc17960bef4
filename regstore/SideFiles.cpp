/*
 * regstore/: the registry store of the Linux build, one SQLite database,
 * with its cursors and tree walk, the rules for the store's file and its
 * side files. It may include the platform header (for the Win32 types and
 * statuses), lib/regkeys/, lib/text/ and SQLite, nothing else of the
 * project; SqliteStore.h is its public header, the rest its own.
 *
 * The side files of a store, checked before SQLite uses them; see
 * SideFiles.h.
 */
#include "SideFiles.h"
#include "SqliteStore.h"

#include <sqlite3.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace regdb {

namespace {

const char kGuardedVfs[] = "tavrin-guarded";

std::string g_refusal;  // the guarding VFS's last refusal, until taken

// The one side file at side, beside a store whose file is db (null when
// the store is not there yet).
std::string CheckOne(const std::string& side, const struct stat* db)
{
    struct stat st;
    if (lstat(side.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::string();
        return side + " beside it cannot be looked at (" + strerror(errno) + "); it was not used";
    }
    const std::string advice = "; it was not used (remove it to use the store)";
    if (!S_ISREG(st.st_mode))
        return side + " beside it is " + FileKindWords(st.st_mode) + ", not SQLite's own file" + advice;
    if (st.st_nlink != 1)
        return side + " beside it has other names as well, as no file of SQLite's has" + advice;
    if (st.st_uid != geteuid() && (!db || st.st_uid != db->st_uid))
        return side + " beside it belongs to user " + std::to_string((unsigned long)st.st_uid) +
               ", neither the store's owner nor this user" + advice;
    return std::string();
}

// The store a side file belongs to: its name without the suffix.
bool StoreOf(const char* name, std::string* store)
{
    if (!name)
        return false;
    size_t n = strlen(name);
    for (const char* suffix : kSideFileSuffixes) {
        size_t s = strlen(suffix);
        if (n > s && strcmp(name + n - s, suffix) == 0) {
            store->assign(name, n - s);
            return true;
        }
    }
    return false;
}

std::string CheckSideFile(const char* name)
{
    std::string store;
    if (!StoreOf(name, &store))
        return std::string();
    struct stat db;
    bool haveDb = stat(store.c_str(), &db) == 0;
    std::string problem = CheckOne(name, haveDb ? &db : nullptr);
    // The write-ahead log's index is opened by SQLite's own code, right
    // after the log: looked at with it.
    if (problem.empty() && strcmp(name + store.size(), kWalSuffix) == 0)
        problem = CheckOne(store + kShmSuffix, haveDb ? &db : nullptr);
    return problem;
}

sqlite3_vfs* Base(sqlite3_vfs* vfs)
{
    return (sqlite3_vfs*)vfs->pAppData;
}

int GuardedOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) {
        std::string problem = CheckSideFile(name);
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
// that a playback takes.
int GuardedAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result)
{
    std::string problem = CheckSideFile(name);
    if (!problem.empty()) {
        g_refusal = problem;
        return SQLITE_IOERR_ACCESS;
    }
    return Base(vfs)->xAccess(Base(vfs), name, flags, result);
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

std::string CheckSideFiles(const std::string& dbPath)
{
    struct stat db;
    bool haveDb = stat(dbPath.c_str(), &db) == 0;
    for (const char* suffix : kSideFileSuffixes) {
        std::string problem = CheckOne(dbPath + suffix, haveDb ? &db : nullptr);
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

}  // namespace regdb
