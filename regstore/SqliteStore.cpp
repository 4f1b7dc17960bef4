/*
 * The database of the registry store: the connection, the schema, the
 * transactions and the statements on keys and values; see SqliteStore.h
 * for the schema and the contract. The file rules are StoreFile.cpp's,
 * the cursors and walks StoreCursor.cpp's and SqliteTreeWalk.cpp's.
 */
#include "SqliteStore.h"

#include "lib/text/AsciiFold.h"
#include "lib/regkeys/RootKeys.h"
#include "SideFiles.h"
#include "StoreFile.h"
#include "StoreSql.h"

#include <sqlite3.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace regdb {

namespace {

const char kKeyCounter[] = "next_key_id";

// Page cache of a kBulkWrite connection, in KiB (SQLite's negative form).
// An import walks the tables mostly in key order, so that the pages it
// works on are few: measured on a million ProgIDs, 16 MiB loads a new
// store and re-imports into a full one as fast as 256 MiB, which only
// added to the peak memory. Some room above that for imports that land
// all over a large store.
const int kBulkCacheKiB = 32 * 1024;

// Values are handed out in creation order: without this index every
// step of an enumeration would sort the key's values again.
const char kValueOrderIndex[] = "CREATE INDEX vals_order ON vals(key, ord)";

// The schema, as SQLite keeps its text in sqlite_master: a store is this
// code's only when what it holds there is exactly this.
struct SchemaObject {
    const char* type;
    const char* name;
    const char* table;
    const char* sql;
};
const SchemaObject kSchema[] = {
    {"table", "keys", "keys",
     "CREATE TABLE keys(parent INTEGER NOT NULL, name_folded TEXT NOT NULL, name TEXT NOT NULL,"
     " id INTEGER NOT NULL, PRIMARY KEY(parent, name_folded)) WITHOUT ROWID"},
    {"table", "vals", "vals",
     "CREATE TABLE vals(key INTEGER NOT NULL, name_folded TEXT NOT NULL, ord INTEGER NOT NULL,"
     " name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, name_folded)) WITHOUT ROWID"},
    {"index", "vals_order", "vals", kValueOrderIndex},
    {"table", "meta", "meta", "CREATE TABLE meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID"},
};

const char kSchemaText[] = "SELECT type, name, tbl_name, sql FROM sqlite_master";

// The schema object called name, or null.
const SchemaObject* SchemaObjectNamed(const char* name)
{
    for (const SchemaObject& o : kSchema)
        if (name && strcmp(name, o.name) == 0)
            return &o;
    return nullptr;
}

// The id of a stored root key: fixed, so that a store without keys (a
// missing or empty file) still has its roots. Ids 1 to 5 in table order.
KeyId StoredRootId(std::string_view name)
{
    KeyId id = 0;
    ForEachStoredRootKey([&](const RootKey& root, size_t ordinal) {
        if (asciifold::EqualFolded(name, root.key->name))
            id = (KeyId)ordinal;
        return id == 0;
    });
    return id;
}

KeyId FirstFreeKeyId()
{
    KeyId last = 0;
    ForEachStoredRootKey([&](const RootKey&, size_t ordinal) {
        last = (KeyId)ordinal;
        return true;
    });
    return last + 1;
}

bool IsRootId(KeyId id)
{
    return id > kTopKey && id < FirstFreeKeyId();
}

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits in short, uneven steps until the deadline: with SQLite's own
// handler, whose steps grow to 100 ms, one of many writers that wait can
// lose every race for the store until it gives up.
int BusyHandler(void*, int count)
{
    int64_t left = Database::WaitLeftMs();
    if (left <= 0)
        return 0;
    static unsigned seed = (unsigned)getpid() * 2654435761u;
    seed = seed * 1103515245u + 12345u;
    // Short steps first, as most waits are for one commit of a few
    // milliseconds; longer ones later, so that many waiters do not keep
    // the processors busy asking.
    long micros = count < 50 ? 20 + (long)((seed >> 16) % 80) : 100 + (long)((seed >> 16) % 500);
    micros = std::min<long>(micros, (long)left * 1000);
    struct timespec pause = {0, micros * 1000};
    nanosleep(&pause, nullptr);
    return 1;
}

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

// ---------------------------------------------------------------- statements


namespace {

const char* const kSql[] = {
    "SELECT id, name, name_folded FROM keys WHERE parent = ?1 AND name_folded = ?2",
    "INSERT INTO keys(parent, name_folded, name, id) VALUES(?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "DELETE FROM keys WHERE parent = ?1 AND name_folded = ?2",
    "WITH RECURSIVE tree(id) AS (VALUES(?1) UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
    " DELETE FROM vals WHERE key IN tree",
    "WITH RECURSIVE tree(id) AS (VALUES(?1) UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
    " DELETE FROM keys WHERE parent IN tree",
    "SELECT name, type, data FROM vals WHERE key = ?1 AND name_folded = ?2",
    // A value set again keeps its name and place; setting what it holds
    // already changes no row.
    "INSERT INTO vals(key, name_folded, ord, name, type, data)"
    " VALUES(?1, ?2, (SELECT coalesce(max(ord), 0) + 1 FROM vals WHERE key = ?1), ?3, ?4, ?5)"
    " ON CONFLICT(key, name_folded) DO UPDATE SET type = excluded.type, data = excluded.data"
    " WHERE type IS NOT excluded.type OR data IS NOT excluded.data",
    // The same with the place of a new value given: no look at the others.
    "INSERT INTO vals(key, name_folded, ord, name, type, data) VALUES(?1, ?2, ?6, ?3, ?4, ?5)"
    " ON CONFLICT(key, name_folded) DO UPDATE SET type = excluded.type, data = excluded.data"
    " WHERE type IS NOT excluded.type OR data IS NOT excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND name_folded = ?2",
    "SELECT value FROM meta WHERE name = ?1",
    "UPDATE meta SET value = ?2 WHERE name = ?1",
    // A cursor's batch: the folded name is the name's fold, made for the
    // last row only, where the next batch seeks from.
    "SELECT id, name FROM keys WHERE parent = ?1 ORDER BY name_folded",
    "SELECT id, name FROM keys WHERE parent = ?1 AND name_folded > ?2 ORDER BY name_folded",
    // A batch read ahead: each sub-key's sub-key ?3 and, when ?4 is '', that
    // one's default value (whose name is ''). Not the sub-key's name: the
    // lookups it answers need only its id (see Database::FindKeyId), and a
    // column more is one more read for every CLSID of a walk through them.
    "SELECT c.id, c.name, i.id, v.type, v.data FROM keys c"
    " LEFT JOIN keys i ON i.parent = c.id AND i.name_folded = ?3"
    " LEFT JOIN vals v ON v.key = i.id AND v.name_folded = ?4 WHERE c.parent = ?1 ORDER BY c.name_folded",
    "SELECT c.id, c.name, i.id, v.type, v.data FROM keys c"
    " LEFT JOIN keys i ON i.parent = c.id AND i.name_folded = ?3"
    " LEFT JOIN vals v ON v.key = i.id AND v.name_folded = ?4 WHERE c.parent = ?1 AND c.name_folded > ?2"
    " ORDER BY c.name_folded",
    "SELECT name, type, data, ord FROM vals WHERE key = ?1 AND ord > ?2 ORDER BY ord",
};

}  // namespace

// ---------------------------------------------------------------- Database

Database::Database() = default;

Database::~Database()
{
    Close();
}

void Database::Close()
{
    SuspendCursors();
    EndHeldRead();
    if (db_) {
        if (inTransaction_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        for (sqlite3_stmt* s : statements_)
            sqlite3_finalize(s);
        statements_.clear();
        EmptyLog();
        sqlite3_close(db_);
    }
    ForgetConnection();
    open_ = false;
}

void Database::LetGo()
{
    bool wasOpen = open_;
    Close();
    open_ = wasOpen;
}

// What a connection leaves of the log when it ends: every change copied
// back into the database file and the log cut to nothing, unless another
// process still reads through it. Then a copy of the file put back in its
// place while nothing uses the store is the whole store, and no old log
// is played over it. Never waits: a process that still holds the log
// empties it when it lets go in turn (SQLite does so at the last close).
// A log already empty is left alone: cutting it would still start the
// index anew, which tells every reader of another process that the store
// changed.
void Database::EmptyLog()
{
    if (!db_ || sqlite3_db_readonly(db_, "main") != 0)
        return;
    sqlite3_busy_handler(db_, nullptr, nullptr);
    int logFrames = 0;
    if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &logFrames, nullptr) == SQLITE_OK &&
        logFrames > 0)
        sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// What this object knew of its connection, dropped with it: the next
// call connects anew and looks at the store again.
void Database::ForgetConnection()
{
    db_ = nullptr;
    statements_.clear();
    heldRead_ = false;
    index_ = nullptr;
    isWal_ = false;
    writableAtMs_ = -1;  // a process after a fork may be another user
    schemaReady_ = false;
    walReady_ = false;
    EndTransactionState();
}

// What a transaction leaves behind, dropped when it ends either way.
void Database::EndTransactionState()
{
    inTransaction_ = false;
    writeTransaction_ = false;
    orderIndexDeferred_ = false;
    counterLoaded_ = false;
    counterDirty_ = false;
}

void Database::ForgetAfterFork()
{
    // Nothing of the parent's connection may run here: not even closing it,
    // which would unlock and delete files as if this process owned them.
    // It stays reachable, as a connection this process keeps but never uses.
    static std::vector<sqlite3*>* abandoned = new std::vector<sqlite3*>;
    if (db_)
        abandoned->push_back(db_);
    // What the parent read ahead is no read of the child's.
    SuspendCursors();
    // The parent's read is not the child's.
    ForgetConnection();
}

LONG Database::Open(const std::string& path, OpenMode mode, std::string* reason)
{
    Close();
    path_ = path;
    mode_ = mode;
    std::string ignored;
    if (!reason)
        reason = &ignored;
    reason->clear();
    if (path.empty()) {
        *reason = "no path for the registry store (set TAVRIN_REGISTRY or HOME)";
        return ERROR_ACCESS_DENIED;
    }
    if ((mode == OpenMode::kWrite || mode == OpenMode::kBulkWrite) && !StoreWritable(path)) {
        *reason = "this user may not change it (the file or its directory is not writable)";
        return ERROR_ACCESS_DENIED;
    }
    bool exists = false;
    LONG status = Probe(&exists, reason);
    if (status)
        return status;
    open_ = true;
    if (!exists)
        return ERROR_SUCCESS;
    status = Connect(false, reason);
    if (status)
        Close();
    return status;
}

LONG Database::Connect(bool create, std::string* reason)
{
    // A program that did not call it at its start still gets the
    // settings, later than SQLite's first use if it used SQLite itself.
    SetUpProcess();
    // A reader that may write the store opens it for writing too, without
    // ever writing, so that SQLite can undo a change that a killed writer
    // left half made, as it must before anything can be read.
    int flags = SQLITE_OPEN_NOMUTEX;
    if (mode_ == OpenMode::kRead && !StoreWritable(path_))
        flags |= SQLITE_OPEN_READONLY;
    else
        flags |= SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    TakeSideFileRefusal();
    TakeSideFileFailure();
    int rc = sqlite3_open_v2(path_.c_str(), &db, flags, GuardedVfsName());
    if (rc != SQLITE_OK) {
        db_ = db;
        LONG status = Fail(rc);
        *reason = lastError_;
        db_ = nullptr;
        sqlite3_close(db);
        return status;
    }
    db_ = db;
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_handler(db_, BusyHandler, nullptr);
    // The write-ahead log and its index stay beside the store when the
    // last process lets go of it: a reader who may not write the
    // directory can read a store in WAL mode only while both are there.
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // A commit is on the disk when it returns: a connection that will not
    // promise that is no connection to the store.
    LONG status = Setting("PRAGMA synchronous=FULL", reason);
    // An emptied log is cut back, so that it does not keep the size of
    // the largest change ever made.
    if (!status)
        status = Setting("PRAGMA journal_size_limit=0", reason);
    if (!status && mode_ == OpenMode::kBulkWrite) {
        std::string cache = "PRAGMA cache_size=-" + std::to_string(kBulkCacheKiB);
        status = Setting(cache.c_str(), reason);
    }
    // Without the answer every read is one of its own.
    if (!status && mode_ == OpenMode::kReadOrWrite) {
        status = Query("PRAGMA journal_mode", [&](sqlite3_stmt* s) {
            isWal_ = ColumnIs(s, 0, "wal");
            return false;
        });
        if (status)
            return SchemaUnreadable(status, reason);
    }
    if (status)
        return status;
    return CheckSchema(reason);
}

// Runs a setting that the store's promises or its speed are measured
// with; a refusal (SQLite refuses these only when an authorizer forbids
// them) fails the open, naming the setting and the cause. A setting reads
// the schema first, so it is also where a store that cannot be read first
// says so, in the schema check's words.
LONG Database::Setting(const char* sql, std::string* reason)
{
    LONG status = Exec(sql);
    if (!status)
        return ERROR_SUCCESS;
    if (sqlite3_errcode(db_) != SQLITE_AUTH)
        return SchemaUnreadable(status, reason);
    *reason = "refused the setting " + std::string(sql + strlen("PRAGMA ")) + ": " + lastError_;
    return status;
}

// Tells the schema: ours (schemaReady_), none yet (an empty database), or
// something this code must not touch.
LONG Database::CheckSchema(std::string* reason)
{
    schemaReady_ = false;
    int version = 0;
    LONG status = Query("PRAGMA user_version", [&](sqlite3_stmt* s) {
        version = sqlite3_column_int(s, 0);
        return false;
    });
    if (status)
        return SchemaUnreadable(status, reason);
    if (version == kSchemaVersion) {
        status = VerifySchemaText(reason);
        if (status)
            return status;
        // The first page of each table and index: a store whose pages are
        // gone to garbage says so at once, not at the first key it lacks.
        status = Exec("SELECT (SELECT count(*) FROM meta), EXISTS(SELECT 1 FROM keys),"
                      " EXISTS(SELECT 1 FROM vals), EXISTS(SELECT 1 FROM vals INDEXED BY vals_order)");
        if (status)
            return SchemaUnreadable(status, reason);
        schemaReady_ = true;
        return ERROR_SUCCESS;
    }
    if (version > kSchemaVersion) {
        *reason = "made by a newer version of this tool (schema " + std::to_string(version) + "; this one reads " +
                  std::to_string(kSchemaVersion) + ")";
        return ERROR_BADDB;
    }
    int tables = -1;
    status = Query("SELECT count(*) FROM sqlite_master", [&](sqlite3_stmt* s) {
        tables = sqlite3_column_int(s, 0);
        return false;
    });
    if (status)
        return SchemaUnreadable(status, reason);
    if (tables > 0) {
        *reason = "an SQLite database, but not a registry store";
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

// The tables and the index as sqlite_master holds them, compared with the
// text this code makes them with: a byte changed there (a column renamed,
// a key dropped) makes a store that SQLite opens but this code must not
// write into. During a bulk change the order index may be away, dropped
// by this connection.
LONG Database::VerifySchemaText(std::string* reason)
{
    size_t found = 0;
    std::string wrong;
    LONG status = Query(kSchemaText, [&](sqlite3_stmt* s) {
        const SchemaObject* o = SchemaObjectNamed((const char*)sqlite3_column_text(s, 1));
        if (o && ColumnIs(s, 0, o->type) && ColumnIs(s, 2, o->table) && ColumnIs(s, 3, o->sql))
            found++;
        else if (wrong.empty())
            wrong = sqlite3_column_text(s, 1) ? (const char*)sqlite3_column_text(s, 1) : "?";
        return true;
    });
    if (status)
        return SchemaUnreadable(status, reason);
    size_t expected = sizeof kSchema / sizeof kSchema[0] - (orderIndexDeferred_ ? 1 : 0);
    if (!wrong.empty() || found != expected) {
        *reason = "damaged: its schema is not the one this tool makes (" +
                  (wrong.empty() ? std::string("a table or index is missing") : "at \"" + wrong + "\"") + ")";
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

LONG Database::CreateSchema()
{
    for (const SchemaObject& o : kSchema) {
        LONG status = Exec(o.sql);
        if (status)
            return status;
    }
    std::string sql = "INSERT INTO keys(parent, name_folded, name, id) VALUES";
    ForEachStoredRootKey([&](const RootKey& root, size_t id) {
        if (id > 1)
            sql += ",";
        sql += "(0,'" + asciifold::Fold(root.key->name) + "','" + root.key->name + "'," + std::to_string(id) + ")";
        return true;
    });
    sql += "; INSERT INTO meta(name, value) VALUES('" + std::string(kKeyCounter) + "'," +
           std::to_string(FirstFreeKeyId()) + "); PRAGMA user_version=" + std::to_string(kSchemaVersion);
    LONG status = Exec(sql.c_str());
    if (status)
        return status;
    schemaReady_ = true;
    schemaMadeHere_ = true;
    return ERROR_SUCCESS;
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

LONG Database::Fail(int rc)
{
    // A side file that the guarding VFS refused: SQLite only saw a file
    // it could not open.
    std::string refused = TakeSideFileRefusal();
    std::string sideFailure = TakeSideFileFailure();
    if (!refused.empty()) {
        lastError_ = refused;
        return ERROR_BADDB;
    }
    int extended = db_ ? sqlite3_extended_errcode(db_) : rc;
    int systemErrno = db_ ? sqlite3_system_errno(db_) : 0;
    if (extended == SQLITE_READONLY_ROLLBACK || extended == SQLITE_READONLY_RECOVERY ||
        extended == SQLITE_READONLY_CANTINIT) {
        // Nothing can be read until a change that a killed process left
        // half made is undone, which writes the store.
        lastError_ = "a change to it was cut short, and only a user who may change the store can undo it: "
                     "a run of tavrin or tavrin-store check by such a user does, then it reads again";
        return ERROR_BADDB;
    }
    if (extended == SQLITE_READONLY_DIRECTORY) {
        // A store in WAL mode is read through its log and index, which a
        // reader who may not write the directory cannot make.
        lastError_ = "its write-ahead log and index (-wal, -shm) are not beside it, and a user who may not write "
                     "its directory cannot read it without them: a run of tavrin or tavrin-store check by a user "
                     "who may change the store makes them";
        return ERROR_BADDB;
    }
    int primary = rc & 0xFF;
    if (primary == SQLITE_CANTOPEN || ((primary == SQLITE_IOERR || primary == SQLITE_FULL) && !sideFailure.empty())) {
        // Probe opened the file itself: what SQLite could not open is a
        // side file (named, when it was), or the file has changed since.
        if (!sideFailure.empty()) {
            lastError_ = sideFailure;
            struct statvfs fs;
            if (statvfs(DirName(path_).c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
                lastError_ += ": its file system is mounted read-only, and a store in WAL mode is read "
                              "through its log and index (-wal, -shm), which must then be beside it";
            return kErrorRegistryIoFailed;
        }
        if (systemErrno == EACCES || systemErrno == EPERM) {
            lastError_ = "this user may not read it (" + std::string(strerror(systemErrno)) + ")";
            return ERROR_ACCESS_DENIED;
        }
        lastError_ = "cannot be opened (" +
                     std::string(systemErrno ? strerror(systemErrno) : "the file changed as it was opened") + ")";
        return kErrorRegistryIoFailed;
    }
    if (primary == SQLITE_IOERR || primary == SQLITE_FULL) {
        lastError_ = IoWords(extended, systemErrno, DirName(path_));
        return kErrorRegistryIoFailed;
    }
    lastError_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    LONG status = StatusOf(rc);
    if (status == ERROR_BADDB)
        lastError_ = "damaged: " + lastError_;
    return status ? status : kErrorRegistryIoFailed;
}

// A look at the schema that failed: *reason, which follows "path: " in a
// message, says how.
LONG Database::SchemaUnreadable(LONG status, std::string* reason)
{
    if (status == kErrorRegistryBusy) {
        reason->clear();  // the caller's words for a store held too long
        return status;
    }
    *reason = status == ERROR_BADDB ? lastError_ : "cannot be read: " + lastError_;
    return status;
}

LONG Database::Exec(const char* sql)
{
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? ERROR_SUCCESS : Fail(rc);
}

// Makes sure reads can run: connects when the file has appeared since the
// open (or since a fork), and sees whether another process made the schema
// of an empty database. *usable is false while there is nothing to read.
LONG Database::Ready(bool* usable)
{
    *usable = false;
    if (!open_)
        return ERROR_INVALID_HANDLE;
    if (!db_) {
        bool exists = false;
        std::string reason;
        LONG status = Probe(&exists, &reason);
        if (!status && exists)
            status = Connect(false, &reason);
        if (status) {
            lastError_ = reason;
            return status;
        }
        if (!db_)
            return ERROR_SUCCESS;
    }
    if (!schemaReady_ && !inTransaction_) {
        std::string reason;
        LONG status = CheckSchema(&reason);
        if (status) {
            lastError_ = reason;
            return status;
        }
    }
    if (schemaReady_ && mode_ == OpenMode::kReadOrWrite && !inTransaction_) {
        LONG status = HoldRead();
        if (status)
            return status;
    }
    *usable = schemaReady_;
    return ERROR_SUCCESS;
}

// Ready for a read: false when the caller returns *status at once, a
// failure, or whenEmpty while there is nothing to read.
bool Database::Usable(LONG* status, LONG whenEmpty)
{
    bool usable;
    *status = Ready(&usable);
    if (!*status && !usable)
        *status = whenEmpty;
    return !*status && usable;
}

namespace {

// The first bytes of the log index at path, mapped once per file for
// the life of the process. A descriptor of the index is never closed:
// closing one would drop every lock this process holds on the file, its
// SQLite connections' among them. Null when there is none to map.
const volatile unsigned char* MappedIndex(const std::string& store, size_t size)
{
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

}  // namespace

// The header of the log's index as SQLite keeps it in its first bytes,
// twice: written second copy first, so that two equal copies are a whole
// one. False when there is no index to read, or a writer is changing it.
// Read through a mapping, so that a look costs no system call: while this
// connection is open SQLite neither removes the index nor cuts it below
// its first page, as this connection holds its shared lock.
bool Database::IndexHeader(unsigned char* header)
{
    const size_t kHeaderSize = sizeof heldHeader_;
    if (!index_) {
        const char* file = sqlite3_db_filename(db_, "main");
        if (!file || !*file)
            return false;
        index_ = MappedIndex(file, 2 * kHeaderSize);
        if (!index_)
            return false;
    }
    // Copied in words, not bytes: the layer looks at every call. A copy
    // torn by a writer shows as two copies that differ.
    unsigned char both[2 * kHeaderSize];
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    memcpy(both, (const void*)index_, sizeof both);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const size_t kIsInit = 12;
    if (memcmp(both, both + kHeaderSize, kHeaderSize) != 0 || both[kIsInit] != 1)
        return false;
    memcpy(header, both, kHeaderSize);
    return true;
}

namespace {
int g_busyTimeoutMs = kBusyTimeoutMs;
}

int BusyTimeoutMs()
{
    return g_busyTimeoutMs;
}

void SetBusyTimeoutMs(int ms)
{
    g_busyTimeoutMs = ms;
}

// Keeps the read of the last call when no other process committed since
// it began, else begins a new one. The index's header is read before the
// read begins, so that the read is never older than the header it is
// told by: a commit in between only makes the next call begin anew.
uint64_t Database::calls_ = 0;
uint64_t Database::readsBegun_ = 0;

int64_t Database::WaitLeftMs()
{
    static uint64_t call = ~(uint64_t)0;
    static int64_t start = 0;
    int64_t now = NowMs();
    if (call != calls_) {
        call = calls_;
        start = now;
    }
    int64_t left = g_busyTimeoutMs - (now - start);
    return left > 0 ? left : 0;
}

bool Database::ReadStands()
{
    if (!heldRead_)
        return false;
    if (checkedCall_ == calls_)
        return true;
    unsigned char now[sizeof heldHeader_];
    if (!IndexHeader(now) || memcmp(now, heldHeader_, sizeof now) != 0)
        return false;
    checkedCall_ = calls_;
    return true;
}

LONG Database::HoldRead()
{
    if (ReadStands())
        return ERROR_SUCCESS;
    checkedCall_ = calls_;
    unsigned char now[sizeof heldHeader_];
    bool known = isWal_ && IndexHeader(now);
    if (heldRead_)
        EndHeldRead();
    if (!known)
        return ERROR_SUCCESS;  // each statement reads the store by itself
    LONG status = Exec("BEGIN; SELECT count(*) FROM meta");
    if (status) {
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return status;
    }
    memcpy(heldHeader_, now, sizeof now);
    heldRead_ = true;
    heldReads_ = ++readsBegun_;  // every slot of the key cache is now empty
    return ERROR_SUCCESS;
}

void Database::EndHeldRead()
{
    if (heldRead_ && db_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    heldRead_ = false;
}

// The cached statement which, prepared the first time it is asked for; a
// prepare that fails gives the status of its failure, as a step does.
LONG Database::Prepared(Stmt which, sqlite3_stmt** stmt)
{
    static_assert(sizeof kSql / sizeof kSql[0] == kStmtCount, "one statement per Stmt");
    if (statements_.size() < (size_t)kStmtCount)
        statements_.resize(kStmtCount, nullptr);
    sqlite3_stmt*& s = statements_[which];
    if (!s) {
        int rc = sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        if (rc != SQLITE_OK) {
            s = nullptr;
            return Fail(rc);
        }
    }
    *stmt = s;
    return ERROR_SUCCESS;
}

void Database::SuspendCursors()
{
    for (Cursor* c : cursors_)
        c->Release();
}

// ---------------------------------------------------------------- transactions

LONG Database::Begin()
{
    if (!open_)
        return ERROR_INVALID_HANDLE;
    if (inTransaction_)
        return ERROR_INVALID_PARAMETER;
    if (mode_ == OpenMode::kRead || !StoreWritable(path_)) {
        lastError_ = "this user may not change the store";
        return ERROR_ACCESS_DENIED;
    }
    SuspendCursors();
    EndHeldRead();
    std::string reason;
    if (db_ && sqlite3_db_readonly(db_, "main") == 1) {
        // Opened while the file could not be written; it can now.
        Close();
        open_ = true;
    }
    if (!db_) {
        bool exists = false;
        LONG status = Probe(&exists, &reason);
        if (!status && !exists && !MakeDirectories(DirName(path_))) {
            reason = "its directory cannot be made (" + std::string(strerror(errno)) + ")";
            status = ERROR_ACCESS_DENIED;
        }
        int made = !status && !exists ? MakeStoreFile(path_) : 0;
        if (made) {
            reason = "cannot be made (" + std::string(strerror(made)) + ")";
            status = made == EACCES || made == EPERM ? ERROR_ACCESS_DENIED : kErrorRegistryIoFailed;
        }
        if (!status)
            status = Connect(true, &reason);
        if (status) {
            lastError_ = reason;
            return status;
        }
    }
    if (!walReady_) {
        LONG status = EnableWal();
        if (status)
            return status;
    }
    LONG status = Exec("BEGIN IMMEDIATE");
    if (status)
        return status;
    inTransaction_ = true;
    writeTransaction_ = true;
    schemaMadeHere_ = false;
    // Another process may have made the schema since this one looked.
    status = CheckSchema(&reason);
    if (!status && !schemaReady_)
        status = CreateSchema();
    if (!status && mode_ == OpenMode::kBulkWrite)
        status = DeferOrderIndex();
    if (status) {
        if (lastError_.empty() || !reason.empty())
            lastError_ = reason;
        Rollback();
        return status;
    }
    return ERROR_SUCCESS;
}

// The first change of a connection puts the store in WAL mode, where a
// reader never holds up a writer nor waits for one: each reads the store
// as of the moment its read began, whatever is committed meanwhile. A
// store made by an earlier version, with a rollback journal, changes mode
// here once, waiting for its readers as any change did there.
LONG Database::EnableWal()
{
    bool wal = false;
    LONG status = Query("PRAGMA journal_mode=WAL", [&](sqlite3_stmt* s) {
        wal = ColumnIs(s, 0, "wal");
        return false;
    });
    if (status)
        return status;
    if (!wal) {
        lastError_ = "cannot be put in WAL mode";
        return kErrorRegistryIoFailed;
    }
    walReady_ = true;
    isWal_ = true;
    return ERROR_SUCCESS;
}

// A bulk change into a store without values builds the index of their
// order once, at the commit, from the rows in hand: measured on a million
// ProgIDs, a tenth of the import's time less than keeping it up row by row.
// Dropped and made inside the one transaction, so that no reader and no
// rollback ever sees the store without it.
LONG Database::DeferOrderIndex()
{
    bool empty = false;
    LONG status = Query("SELECT EXISTS(SELECT 1 FROM vals)", [&](sqlite3_stmt* s) {
        empty = sqlite3_column_int(s, 0) == 0;
        return false;
    });
    if (!status && empty)
        status = Exec("DROP INDEX vals_order");
    if (!status && empty)
        orderIndexDeferred_ = true;
    return status;
}

LONG Database::BeginRead()
{
    bool usable;
    LONG status = Ready(&usable);
    if (status)
        return status;
    if (inTransaction_)
        return ERROR_INVALID_PARAMETER;
    EndHeldRead();
    if (!db_) {
        inTransaction_ = true;  // nothing to hold: a missing store
        return ERROR_SUCCESS;
    }
    status = Exec("BEGIN");
    if (status)
        return status;
    // BEGIN alone takes nothing; the first read takes the shared lock.
    status = Exec("SELECT count(*) FROM sqlite_master");
    if (status) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return status;
    }
    inTransaction_ = true;
    writeTransaction_ = false;
    return ERROR_SUCCESS;
}

LONG Database::Commit()
{
    if (!inTransaction_)
        return ERROR_INVALID_PARAMETER;
    if (!db_ || (!writeTransaction_ && sqlite3_get_autocommit(db_))) {
        // A read of a store that was missing when it began holds nothing.
        inTransaction_ = false;
        return ERROR_SUCCESS;
    }
    LONG status = ERROR_SUCCESS;
    if (writeTransaction_ && counterDirty_)
        status = Run(kSetCounter, [&](sqlite3_stmt* s) {
            BindText(s, 1, kKeyCounter);
            sqlite3_bind_int64(s, 2, nextKeyId_);
        });
    if (!status && orderIndexDeferred_)
        status = Exec(kValueOrderIndex);
    // Readers kept the store past the busy timeout (or the disk failed):
    // the change is dropped whole.
    if (!status)
        status = Exec("COMMIT");
    if (status) {
        Rollback();
        return status;
    }
    // The change is in the log; copied into the database file too, as far
    // as no reader still needs what the file held, so that the log does
    // not grow change by change (Close empties it). Never waits: a failure
    // leaves the change in the log, where every reader finds it.
    if (writeTransaction_)
        CopyLogBack();
    EndTransactionState();
    return ERROR_SUCCESS;
}

// A log that readers keep from being copied back grows by every change
// (a reader's view of the store is in it); past kHeldLogBytes the change
// tells, as only the reader's end lets the log shrink again. The copy
// gives up at once where a reader of the file itself stands.
void Database::CopyLogBack()
{
    int logFrames = -1;
    int copiedFrames = -1;
    int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copiedFrames);
    bool held = rc == SQLITE_BUSY || copiedFrames < logFrames;
    heldLogNote_.clear();
    const char* file = held ? sqlite3_db_filename(db_, "main") : nullptr;
    struct stat st;
    if (!file || !*file || stat((std::string(file) + kWalSuffix).c_str(), &st) != 0 || st.st_size <= kHeldLogBytes)
        return;
    const int64_t kMiB = 1024 * 1024;
    heldLogNote_ = "its write-ahead log (" + std::string(kWalSuffix) + ") has grown to " +
                   std::to_string(((int64_t)st.st_size + kMiB - 1) / kMiB) + " MiB, past " +
                   std::to_string(kHeldLogBytes / kMiB) +
                   " MiB, as another process holds a read of the store that began before those changes; the log "
                   "is copied back and emptied once that read ends";
}

void Database::Rollback()
{
    if (db_ && inTransaction_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (schemaMadeHere_)
        schemaReady_ = false;
    schemaMadeHere_ = false;
    EndTransactionState();
}

// ---------------------------------------------------------------- keys

LONG Database::FindKey(KeyId parent, std::string_view name, KeyEntry* entry)
{
    return FindKeyNamed(parent, name, entry, true);
}

LONG Database::FindKeyId(KeyId parent, std::string_view name, KeyEntry* entry)
{
    return FindKeyNamed(parent, name, entry, false);
}

LONG Database::FindKeyNamed(KeyId parent, std::string_view name, KeyEntry* entry, bool named)
{
    if (parent == kTopKey) {
        KeyId id = StoredRootId(name);
        if (!id)
            return ERROR_FILE_NOT_FOUND;
        const RootKey* root = RootKeyByName(name);
        entry->id = id;
        entry->name = root->key->name;
        entry->folded = asciifold::Fold(root->key->name);
        return ERROR_SUCCESS;
    }
    LONG status;
    if (!Usable(&status, ERROR_FILE_NOT_FOUND))
        return status;
    // Folded into a text that keeps its room: a walk through every CLSID
    // looks one up per CLSID, each name too long to be held in place.
    folding_.assign(name.data(), name.size());
    for (char& c : folding_)
        c = asciifold::FoldChar(c);
    return FindFolded(parent, folding_, entry, named);
}

// The cursor that gave a sub-key last answers first (see Cursor), and
// learns from what is looked up below that sub-key.
LONG Database::FindFolded(KeyId parent, const std::string& folded, KeyEntry* entry, bool named)
{
    if (stepped_) {
        int answer = stepped_->AnswerKey(parent, folded, entry, named);
        if (answer >= 0)
            return answer ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    LONG status = LookUpFolded(parent, folded, entry);
    if (stepped_ && (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND))
        stepped_->Learn(parent, folded, status ? 0 : entry->id);
    return status;
}

// In a read held between calls the keys cannot change: the keys on the
// way to others (SOFTWARE\\Classes\\CLSID, as every class's path begins)
// are looked up once. The answers stay as long as the read.
LONG Database::LookUpFolded(KeyId parent, const std::string& folded, KeyEntry* entry)
{
    CachedKey* slot = nullptr;
    if (heldRead_ && !inTransaction_) {
        if (keyCache_.empty())
            keyCache_.resize(kKeyCacheSlots);
        size_t hash = std::hash<std::string>()(folded) ^ (size_t)parent * 0x9E3779B97F4A7C15ull;
        slot = &keyCache_[hash % kKeyCacheSlots];
        if (slot->read == heldReads_ && slot->parent == parent && slot->entry.folded == folded) {
            *entry = slot->entry;
            return ERROR_SUCCESS;
        }
    }
    bool found = false;
    LONG status = Run(
        kFindKey,
        [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, parent);
            BindTextInPlace(s, 2, folded);
        },
        [&](sqlite3_stmt* s) {
            entry->id = sqlite3_column_int64(s, 0);
            ColumnBytes(s, 1, &entry->name);
            found = true;
            return false;
        });
    if (status)
        return status;
    if (!found)
        return ERROR_FILE_NOT_FOUND;
    entry->folded = folded;
    if (slot) {
        slot->read = heldReads_;
        slot->parent = parent;
        slot->entry = *entry;
    }
    return ERROR_SUCCESS;
}

LONG Database::NextKeyId(KeyId* id)
{
    if (!counterLoaded_) {
        LONG status = Run(
            kGetCounter, [&](sqlite3_stmt* s) { BindText(s, 1, kKeyCounter); },
            [&](sqlite3_stmt* s) {
                nextKeyId_ = sqlite3_column_int64(s, 0);
                counterLoaded_ = true;
                return false;
            });
        if (status)
            return status;
        if (!counterLoaded_)
            return ERROR_BADDB;  // a store without its counter
    }
    *id = nextKeyId_++;
    counterDirty_ = true;
    return ERROR_SUCCESS;
}

LONG Database::CreateKey(KeyId parent, std::string_view name, KeyId* id, bool* created)
{
    if (created)
        *created = false;
    if (!writeTransaction_)
        return ERROR_INVALID_PARAMETER;
    KeyEntry entry;
    if (parent == kTopKey) {
        // The top holds the stored roots only, and they are always there.
        LONG status = FindKey(parent, name, &entry);
        *id = entry.id;
        return status == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PARAMETER : status;
    }
    // Tried as new first: an import makes millions of keys and finds few.
    KeyId newId;
    LONG status = NextKeyId(&newId);
    if (status)
        return status;
    std::string folded = asciifold::Fold(name);
    status = Run(kInsertKey, [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, parent);
        BindTextInPlace(s, 2, folded);
        BindTextInPlace(s, 3, name);
        sqlite3_bind_int64(s, 4, newId);
    });
    if (status)
        return status;
    if (sqlite3_changes(db_) > 0) {
        *id = newId;
        if (created)
            *created = true;
        return ERROR_SUCCESS;
    }
    nextKeyId_--;  // never stored: the key was there
    status = FindKey(parent, name, &entry);
    if (status)
        return status;
    *id = entry.id;
    return ERROR_SUCCESS;
}

LONG Database::KeyAlive(KeyId parent, std::string_view folded, KeyId id, bool* alive)
{
    *alive = false;
    if (parent == kTopKey || IsRootId(id)) {
        *alive = parent == kTopKey && IsRootId(id);
        return ERROR_SUCCESS;
    }
    LONG status;
    if (!Usable(&status, ERROR_SUCCESS))
        return status;
    KeyEntry entry;
    status = FindFolded(parent, std::string(folded), &entry);
    if (status == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (status)
        return status;
    *alive = entry.id == id;
    return ERROR_SUCCESS;
}

LONG Database::HasSubKeys(KeyId id, bool* any)
{
    *any = false;
    LONG status;
    if (!Usable(&status, ERROR_SUCCESS))
        return status;
    return Run(
        kHasSubKeys, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); },
        [&](sqlite3_stmt*) {
            *any = true;
            return false;
        });
}

// Deletes the values and sub-keys of the tree under id, the key's own
// values included; the key's own row stays.
LONG Database::DeleteBelow(KeyId id, bool* changed)
{
    for (Stmt which : {kDeleteTreeValues, kDeleteTreeKeys}) {
        LONG status = Run(which, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); });
        if (status)
            return status;
        if (changed && sqlite3_changes(db_) > 0)
            *changed = true;
    }
    return ERROR_SUCCESS;
}

LONG Database::DeleteTree(KeyId parent, std::string_view name)
{
    if (!writeTransaction_)
        return ERROR_INVALID_PARAMETER;
    if (parent == kTopKey)
        return ERROR_ACCESS_DENIED;  // a root key cannot go
    KeyEntry entry;
    LONG status = FindKey(parent, name, &entry);
    if (status)
        return status;
    status = DeleteBelow(entry.id, nullptr);
    if (status)
        return status;
    return Run(kDeleteKeyRow, [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, parent);
        BindText(s, 2, entry.folded);
    });
}

LONG Database::ClearKey(KeyId id, bool* changed)
{
    bool ignored = false;
    if (!changed)
        changed = &ignored;
    *changed = false;
    if (!writeTransaction_)
        return ERROR_INVALID_PARAMETER;
    return DeleteBelow(id, changed);
}

// ---------------------------------------------------------------- values

LONG Database::GetValue(KeyId key, std::string_view name, ValueEntry* value)
{
    LONG status;
    if (!Usable(&status, ERROR_FILE_NOT_FOUND))
        return status;
    std::string folded = asciifold::Fold(name);
    if (stepped_) {
        int answer = stepped_->AnswerValue(key, folded, value);
        if (answer >= 0)
            return answer ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    bool found = false;
    status = Run(
        kGetValue,
        [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, key);
            BindTextInPlace(s, 2, folded);
        },
        [&](sqlite3_stmt* s) {
            ColumnBytes(s, 0, &value->name);
            value->type = (DWORD)sqlite3_column_int64(s, 1);
            ColumnBytes(s, 2, &value->data);
            value->ord = 0;
            found = true;
            return false;
        });
    if (status)
        return status;
    return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG Database::SetValue(KeyId key, std::string_view name, DWORD type, std::string_view data, bool* changed)
{
    return StoreValue(key, name, type, data, 0, changed);
}

LONG Database::SetValueAt(KeyId key, std::string_view name, DWORD type, std::string_view data, int64_t ord,
                          bool* changed)
{
    if (ord <= 0) {
        if (changed)
            *changed = false;
        return ERROR_INVALID_PARAMETER;
    }
    return StoreValue(key, name, type, data, ord, changed);
}

// ord 0: a new value comes after the key's others, found by a look at them.
LONG Database::StoreValue(KeyId key, std::string_view name, DWORD type, std::string_view data, int64_t ord,
                          bool* changed)
{
    if (changed)
        *changed = false;
    if (!writeTransaction_)
        return ERROR_INVALID_PARAMETER;
    std::string folded = asciifold::Fold(name);
    LONG status = Run(ord ? kSetValueAt : kSetValue, [&](sqlite3_stmt* s) {
        if (ord)
            sqlite3_bind_int64(s, 6, ord);
        sqlite3_bind_int64(s, 1, key);
        BindTextInPlace(s, 2, folded);
        BindTextInPlace(s, 3, name);
        sqlite3_bind_int64(s, 4, type);
        BindBlobInPlace(s, 5, data);
    });
    if (status)
        return status;
    if (changed)
        *changed = sqlite3_changes(db_) > 0;
    return ERROR_SUCCESS;
}

LONG Database::DeleteValue(KeyId key, std::string_view name)
{
    if (!writeTransaction_)
        return ERROR_INVALID_PARAMETER;
    LONG status = Run(kDeleteValue, [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, key);
        BindText(s, 2, asciifold::Fold(name));
    });
    if (status)
        return status;
    return sqlite3_changes(db_) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG Database::IntegrityCheck(std::string* text)
{
    text->clear();
    bool usable;
    LONG status = Ready(&usable);
    if (status)
        return status;
    if (!db_)
        return ERROR_FILE_NOT_FOUND;
    return Query("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
        if (!text->empty())
            *text += '\n';
        const unsigned char* line = sqlite3_column_text(s, 0);
        *text += line ? (const char*)line : "";
        return true;
    });
}

}  // namespace regdb
