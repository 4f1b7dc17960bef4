/*
 * The store's connection; see StoreConnection.h, and SqliteStore.h for
 * the schema and the store's promises.
 */
#include "StoreConnection.h"

#include "lib/regkeys/RootKeys.h"
#include "lib/text/AsciiFold.h"
#include "SideFiles.h"
#include "StoreFile.h"
#include "StoreWait.h"

#include <sqlite3.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace regdb {

const char kKeyCounter[] = "next_key_id";
const char kValueOrderIndex[] = "CREATE INDEX vals_order ON vals(key, ord)";

KeyId FirstFreeKeyId()
{
    KeyId last = 0;
    ForEachStoredRootKey([&](const RootKey&, size_t ordinal) {
        last = (KeyId)ordinal;
        return true;
    });
    return last + 1;
}

namespace {

// Page cache of a kBulkWrite connection, in KiB (SQLite's negative form).
// An import walks the tables mostly in key order, so that the pages it
// works on are few: measured on a million ProgIDs, 16 MiB loads a new
// store and re-imports into a full one as fast as 256 MiB, which only
// added to the peak memory. Some room above that for imports that land
// all over a large store.
const int kBulkCacheKiB = 32 * 1024;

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

// Waits in short, uneven steps until the deadline: with SQLite's own
// handler, whose steps grow to 100 ms, one of many writers that wait can
// lose every race for the store until it gives up.
int BusyHandler(void*, int count)
{
    int64_t left = WaitLeftMs();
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

}  // namespace

Connection::~Connection()
{
    Close();
}

void Connection::Close()
{
    EndHeldRead();
    if (db_) {
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        for (sqlite3_stmt* s : statements_)
            sqlite3_finalize(s);
        statements_.clear();
        EmptyLog();
        sqlite3_close(db_);
    }
    Forget();
    open_ = false;
}

void Connection::LetGo()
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
void Connection::EmptyLog()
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
void Connection::Forget()
{
    db_ = nullptr;
    statements_.clear();
    heldRead_ = false;
    index_ = nullptr;
    isWal_ = false;
    writableAtMs_ = -1;  // a process after a fork may be another user
    schemaReady_ = false;
    walReady_ = false;
}

void Connection::ForgetAfterFork()
{
    // Nothing of the parent's connection may run here: not even closing it,
    // which would unlock and delete files as if this process owned them.
    // It stays reachable, as a connection this process keeps but never uses.
    static std::vector<sqlite3*>* abandoned = new std::vector<sqlite3*>;
    if (db_)
        abandoned->push_back(db_);
    // The parent's read is not the child's.
    Forget();
}

LONG Connection::Open(const std::string& path, OpenMode mode, std::string* reason)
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
    LONG status = ProbeStoreFile(path_, &exists, reason);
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

LONG Connection::Connect(bool create, std::string* reason)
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
LONG Connection::Setting(const char* sql, std::string* reason)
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
LONG Connection::CheckSchema(std::string* reason)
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
// write into.
LONG Connection::VerifySchemaText(std::string* reason)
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
    if (!wrong.empty() || found != sizeof kSchema / sizeof kSchema[0]) {
        *reason = "damaged: its schema is not the one this tool makes (" +
                  (wrong.empty() ? std::string("a table or index is missing") : "at \"" + wrong + "\"") + ")";
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

LONG Connection::CreateSchema()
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
    return ERROR_SUCCESS;
}

// A look at the schema that failed: *reason, which follows "path: " in a
// message, says how.
LONG Connection::SchemaUnreadable(LONG status, std::string* reason)
{
    if (status == kErrorRegistryBusy) {
        reason->clear();  // the caller's words for a store held too long
        return status;
    }
    *reason = status == ERROR_BADDB ? lastError_ : "cannot be read: " + lastError_;
    return status;
}

LONG Connection::Exec(const char* sql)
{
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? ERROR_SUCCESS : Fail(rc);
}

LONG Connection::Ready(bool inTransaction, bool* usable)
{
    *usable = false;
    if (!open_)
        return ERROR_INVALID_HANDLE;
    if (!db_) {
        bool exists = false;
        std::string reason;
        LONG status = ProbeStoreFile(path_, &exists, &reason);
        if (!status && exists)
            status = Connect(false, &reason);
        if (status) {
            lastError_ = reason;
            return status;
        }
        if (!db_)
            return ERROR_SUCCESS;
    }
    if (!schemaReady_ && !inTransaction) {
        std::string reason;
        LONG status = CheckSchema(&reason);
        if (status) {
            lastError_ = reason;
            return status;
        }
    }
    if (schemaReady_ && mode_ == OpenMode::kReadOrWrite && !inTransaction) {
        LONG status = HoldRead();
        if (status)
            return status;
    }
    *usable = schemaReady_;
    return ERROR_SUCCESS;
}

// The log index is mapped at the first look of this connection; false
// when there is none to read.
bool Connection::IndexHeader(unsigned char* header)
{
    if (!index_) {
        const char* file = sqlite3_db_filename(db_, "main");
        if (!file || !*file)
            return false;
        index_ = MapLogIndex(file);
        if (!index_)
            return false;
    }
    return ReadIndexHeader(index_, header);
}

LONG Connection::Fail(int rc)
{
    return FailureOf(db_, rc, path_, &lastError_);
}

// Keeps the read of the last call when no other process committed since
// it began, else begins a new one. The index's header is read before the
// read begins, so that the read is never older than the header it is
// told by: a commit in between only makes the next call begin anew.
uint64_t Connection::readsBegun_ = 0;

bool Connection::ReadStands()
{
    if (!heldRead_)
        return false;
    if (checkedCall_ == CurrentCall())
        return true;
    unsigned char now[sizeof heldHeader_];
    if (!IndexHeader(now) || memcmp(now, heldHeader_, sizeof now) != 0)
        return false;
    checkedCall_ = CurrentCall();
    return true;
}

LONG Connection::HoldRead()
{
    if (ReadStands())
        return ERROR_SUCCESS;
    checkedCall_ = CurrentCall();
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

void Connection::EndHeldRead()
{
    if (heldRead_ && db_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    heldRead_ = false;
}

LONG Connection::Prepared(size_t which, size_t count, const char* sql, sqlite3_stmt** stmt)
{
    if (statements_.size() < count)
        statements_.resize(count, nullptr);
    sqlite3_stmt*& s = statements_[which];
    if (!s) {
        int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        if (rc != SQLITE_OK) {
            s = nullptr;
            return Fail(rc);
        }
    }
    *stmt = s;
    return ERROR_SUCCESS;
}

// The first change of a connection puts the store in WAL mode, where a
// reader never holds up a writer nor waits for one: each reads the store
// as of the moment its read began, whatever is committed meanwhile. A
// store made by an earlier version, with a rollback journal, changes mode
// here once, waiting for its readers as any change did there.
LONG Connection::EnsureWal()
{
    if (walReady_)
        return ERROR_SUCCESS;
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

LONG Connection::ReadyToChange()
{
    if (db_ && sqlite3_db_readonly(db_, "main") == 1)
        LetGo();  // opened while the file could not be written; it can now
    if (!db_) {
        std::string reason;
        bool exists = false;
        LONG status = ProbeStoreFile(path_, &exists, &reason);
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
    return EnsureWal();
}

// A log that readers keep from being copied back grows by every change
// (a reader's view of the store is in it); past kHeldLogBytes the change
// tells, as only the reader's end lets the log shrink again. The copy
// gives up at once where a reader of the file itself stands.
void Connection::CopyLogBack()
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

int Connection::Writable()
{
    // The coarse clock costs no system call.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    int64_t now = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    if (writableAtMs_ < 0 || now - writableAtMs_ >= kWritableKeptMs || now < writableAtMs_) {
        writable_ = StoreWritable(path_);
        writableAtMs_ = now;
    }
    return writable_;
}

}  // namespace regdb
