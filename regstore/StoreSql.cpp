/*
 * What an SQLite failure is, as a Win32 status and in words: the one
 * mapping behind Connection::Fail (see StoreSql.h).
 */
#include "StoreSql.h"

#include "SideFiles.h"
#include "SqliteStore.h"
#include "StoreFile.h"

#include <sqlite3.h>

#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

namespace regdb {

namespace {

LONG StatusOf(int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:  // the log's locks held past SQLite's retries
        return kErrorRegistryBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
        return ERROR_BADDB;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return kErrorRegistryIoFailed;
    }
}

}  // namespace

LONG StatusOfResult(int rc)
{
    return StatusOf(rc);
}

namespace {

// Why a write may have failed when SQLite kept no error number: the file
// size limit, or a full disk where the store lies.
std::string WriteCause(const std::string& dir)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return " (File too large: past the file size limit of " + std::to_string((unsigned long long)limit.rlim_cur) +
               " bytes, ulimit -f, perhaps)";
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0)
        return " (No space left on device)";
    return std::string();
}

// What SQLite calls a "disk I/O error", in words of what failed.
std::string IoWords(int extended, int systemErrno, const std::string& dir)
{
    const char* what;
    switch (extended) {
    case SQLITE_IOERR_READ:
    case SQLITE_IOERR_SHORT_READ:
        what = "reading it failed";
        break;
    case SQLITE_IOERR_WRITE:
        what = "writing it failed";
        break;
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC:
        what = "writing it out to the disk failed";
        break;
    case SQLITE_IOERR_TRUNCATE:
        what = "cutting its log back failed";
        break;
    case SQLITE_IOERR_SHMOPEN:
        what = "its log's index (-shm) cannot be opened";
        break;
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP:
        what = "its log's index (-shm) cannot be grown or mapped";
        break;
    case SQLITE_IOERR_LOCK:
    case SQLITE_IOERR_RDLOCK:
    case SQLITE_IOERR_UNLOCK:
    case SQLITE_IOERR_SHMLOCK:
    case SQLITE_IOERR_CHECKRESERVEDLOCK:
        what = "locking it failed";
        break;
    case SQLITE_IOERR_DELETE:
        what = "removing a file beside it failed";
        break;
    default:
        what = (extended & 0xFF) == SQLITE_FULL ? "writing it failed" : "reading or writing it failed";
        break;
    }
    std::string words = what;
    if (systemErrno == EFBIG)
        words += " (File too large: past the file size limit, ulimit -f)";
    else if (systemErrno)
        words += " (" + std::string(strerror(systemErrno)) + ")";
    else if ((extended & 0xFF) == SQLITE_FULL || extended == SQLITE_IOERR_WRITE)
        words += WriteCause(dir);
    return words;
}

}  // namespace

LONG FailureOf(sqlite3* db, int rc, const std::string& path, std::string* words)
{
    // A side file that the guarding VFS refused: SQLite only saw a file
    // it could not open.
    std::string refused = TakeSideFileRefusal();
    std::string sideFailure = TakeSideFileFailure();
    if (!refused.empty()) {
        *words = refused;
        return ERROR_BADDB;
    }
    int extended = db ? sqlite3_extended_errcode(db) : rc;
    int systemErrno = db ? sqlite3_system_errno(db) : 0;
    if (extended == SQLITE_READONLY_ROLLBACK || extended == SQLITE_READONLY_RECOVERY ||
        extended == SQLITE_READONLY_CANTINIT) {
        // Nothing can be read until a change that a killed process left
        // half made is undone, which writes the store.
        *words = "a change to it was cut short, and only a user who may change the store can undo it: "
                     "a run of tavrin or tavrin-store check by such a user does, then it reads again";
        return ERROR_BADDB;
    }
    if (extended == SQLITE_READONLY_DIRECTORY) {
        // A store in WAL mode is read through its log and index, which a
        // reader who may not write the directory cannot make.
        *words = "its write-ahead log and index (-wal, -shm) are not beside it, and a user who may not write "
                     "its directory cannot read it without them: a run of tavrin or tavrin-store check by a user "
                     "who may change the store makes them";
        return ERROR_BADDB;
    }
    int primary = rc & 0xFF;
    if (primary == SQLITE_CANTOPEN || ((primary == SQLITE_IOERR || primary == SQLITE_FULL) && !sideFailure.empty())) {
        // ProbeStoreFile opened the file itself: what SQLite could not
        // open is a side file (named, when it was), or the file has
        // changed since.
        if (!sideFailure.empty()) {
            *words = sideFailure;
            struct statvfs fs;
            if (statvfs(DirName(path).c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
                *words += ": its file system is mounted read-only, and a store in WAL mode is read "
                              "through its log and index (-wal, -shm), which must then be beside it";
            return kErrorRegistryIoFailed;
        }
        if (systemErrno == EACCES || systemErrno == EPERM) {
            *words = "this user may not read it (" + std::string(strerror(systemErrno)) + ")";
            return ERROR_ACCESS_DENIED;
        }
        *words = "cannot be opened (" +
                     std::string(systemErrno ? strerror(systemErrno) : "the file changed as it was opened") + ")";
        return kErrorRegistryIoFailed;
    }
    if (primary == SQLITE_IOERR || primary == SQLITE_FULL) {
        *words = IoWords(extended, systemErrno, DirName(path));
        return kErrorRegistryIoFailed;
    }
    *words = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    LONG status = StatusOf(rc);
    if (status == ERROR_BADDB)
        *words = "damaged: " + *words;
    return status ? status : kErrorRegistryIoFailed;
}

}  // namespace regdb
