/*
 * The registry store on SQLite; see SqliteStore.h for the schema and the
 * contract. Only POSIX code lives here.
 */
#include "SqliteStore.h"

#include "AsciiFold.h"
#include "RootKeys.h"
#include "SideFiles.h"

#include <sqlite3.h>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace regdb {

namespace {

const char kDefaultStoreName[] = "/tavrin/registry.db";
const char kHomeDataDir[] = "/.local/share";
const char kJournalSuffix[] = "-journal";
const char kWalSuffix[] = "-wal";
const char kKeyCounter[] = "next_key_id";

// What every SQLite database file begins with.
const char kSqliteMagic[] = "SQLite format 3";  // and its terminating NUL
const size_t kSqliteHeaderSize = 100;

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

bool ColumnIs(sqlite3_stmt* s, int column, const char* text)
{
    const unsigned char* got = sqlite3_column_text(s, column);
    return got && strcmp((const char*)got, text) == 0;
}

std::string DirName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

int MakeDirectories(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = DirName(dir);
    if (parent != dir && !MakeDirectories(parent))
        return 0;
    return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

// The id of a stored root key: fixed, so that a store without keys (a
// missing or empty file) still has its roots. Ids 1 to 5 in table order.
KeyId StoredRootId(std::string_view name)
{
    KeyId id = 1;
    for (size_t i = 0; i < kRootKeyCount; i++) {
        if (!kRootKeys[i].stored)
            continue;
        if (asciifold::EqualFolded(name, kRootKeys[i].name))
            return id;
        id++;
    }
    return 0;
}

KeyId FirstFreeKeyId()
{
    KeyId id = 1;
    for (size_t i = 0; i < kRootKeyCount; i++)
        if (kRootKeys[i].stored)
            id++;
    return id;
}

bool IsRootId(KeyId id)
{
    return id > kTopKey && id < FirstFreeKeyId();
}

std::string FileKind(mode_t mode)
{
    if (S_ISREG(mode))
        return "not a regular file";
    return std::string(FileKindWords(mode)) + ", not a registry store";
}

// A text export of the registry editor, in any of the encodings it uses.
bool LooksLikeRegText(const unsigned char* bytes, size_t size)
{
    std::string text;
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        for (size_t i = 2; i + 1 < size; i += 2)
            text += bytes[i + 1] == 0 ? (char)bytes[i] : '?';
    } else {
        size_t skip = (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) ? 3 : 0;
        text.assign((const char*)bytes + skip, size - skip);
    }
    return text.compare(0, 36, "Windows Registry Editor Version 5.00") == 0 || text.compare(0, 8, "REGEDIT4") == 0;
}

unsigned ReadBigEndian(const unsigned char* p, size_t n)
{
    unsigned v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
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
int BusyHandler(void* context, int count)
{
    int64_t* start = (int64_t*)context;
    int64_t now = NowMs();
    if (count == 0)
        *start = now;
    if (now - *start >= kBusyTimeoutMs)
        return 0;
    static unsigned seed = (unsigned)getpid() * 2654435761u;
    seed = seed * 1103515245u + 12345u;
    // Short steps first, as most waits are for one commit of a few
    // milliseconds; longer ones later, so that many waiters do not keep
    // the processors busy asking.
    long micros = count < 50 ? 20 + (long)((seed >> 16) % 80) : 100 + (long)((seed >> 16) % 500);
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
        return kErrorRegistryBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
        return ERROR_BADDB;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
        return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return kErrorRegistryIoFailed;
    }
}

void BindText(sqlite3_stmt* s, int index, std::string_view text)
{
    sqlite3_bind_text(s, index, text.data() ? text.data() : "", (int)text.size(), SQLITE_TRANSIENT);
}

// Bind without a copy: only for bytes that outlive the statement's step.
// An import binds millions of names and data, each copy an allocation.
void BindTextInPlace(sqlite3_stmt* s, int index, std::string_view text)
{
    sqlite3_bind_text(s, index, text.data() ? text.data() : "", (int)text.size(), SQLITE_STATIC);
}

void BindBlobInPlace(sqlite3_stmt* s, int index, std::string_view data)
{
    sqlite3_bind_blob(s, index, data.data() ? data.data() : "", (int)data.size(), SQLITE_STATIC);
}

void ColumnBytes(sqlite3_stmt* s, int column, std::string* out)
{
    const void* p = sqlite3_column_blob(s, column);
    int n = sqlite3_column_bytes(s, column);
    out->assign(p ? (const char*)p : "", p ? (size_t)n : 0);
}

// Ends the use of a cached statement: its read, if any, ends with it.
struct StmtUse {
    explicit StmtUse(sqlite3_stmt* s) : stmt(s) {}
    ~StmtUse()
    {
        if (stmt)
            sqlite3_reset(stmt);
    }
    sqlite3_stmt* stmt;
};

}  // namespace

// ---------------------------------------------------------------- paths

std::string StorePathFromEnvironment()
{
    const char* path = getenv("TAVRIN_REGISTRY");
    if (path && *path)
        return path;
    // A relative XDG_DATA_HOME is to be ignored.
    const char* data = getenv("XDG_DATA_HOME");
    if (data && data[0] == '/')
        return std::string(data) + kDefaultStoreName;
    const char* home = getenv("HOME");
    if (!home || !*home) {
        struct passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home)
        return std::string();
    return std::string(home) + kHomeDataDir + kDefaultStoreName;
}

int StoreWritable(const std::string& path)
{
    if (path.empty())
        return 0;
    std::string dir = DirName(path);
    if (access(path.c_str(), W_OK) == 0)
        return access(dir.c_str(), W_OK | X_OK) == 0;
    if (errno != ENOENT)
        return 0;
    for (;;) {
        if (access(dir.c_str(), F_OK) == 0)
            return access(dir.c_str(), W_OK | X_OK) == 0;
        if (errno != ENOENT)
            return 0;
        std::string up = DirName(dir);
        if (up == dir)
            return 0;
        dir = up;
    }
}

// ---------------------------------------------------------------- statements

enum Database::Stmt : int {
    kFindKey,
    kInsertKey,
    kHasSubKeys,
    kDeleteKeyRow,
    kDeleteTreeValues,
    kDeleteTreeKeys,
    kGetValue,
    kSetValue,
    kSetValueAt,
    kDeleteValue,
    kGetCounter,
    kSetCounter,
    kSubKeysAll,    // cursors: each batch is one read, reset before the batch is given
    kSubKeysAfter,
    kValuesAfter,
    kChildWalk,     // walks: one per level, taken from idleWalkStatements_
    kStmtCount,
};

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
    "SELECT name, type, data, ord FROM vals WHERE key = ?1 AND name_folded = ?2",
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
    "SELECT name, type, data, ord FROM vals WHERE key = ?1 AND ord > ?2 ORDER BY ord",
    // Both orders come from the primary key of keys and from vals_order,
    // without a sort: nothing of it is held but the row at hand.
    "SELECT k.id, k.name, k.name_folded, EXISTS(SELECT 1 FROM keys c WHERE c.parent = k.id),"
    " v.name, v.type, v.data, v.ord FROM keys k LEFT JOIN vals v ON v.key = k.id"
    " WHERE k.parent = ?1 ORDER BY k.name_folded, v.ord",
};
static_assert(sizeof kSql / sizeof kSql[0] == 16, "one statement per Stmt");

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
    EndWalks();
    EndHeldRead();
    if (db_) {
        if (inTransaction_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        for (sqlite3_stmt* s : statements_)
            sqlite3_finalize(s);
        for (sqlite3_stmt* s : idleWalkStatements_)
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    index_ = nullptr;
    isWal_ = false;
    db_ = nullptr;
    statements_.clear();
    idleWalkStatements_.clear();
    open_ = false;
    writableAtMs_ = -1;
    schemaReady_ = false;
    walReady_ = false;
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
    for (ChildWalk* w : walks_)
        w->stmt_ = nullptr;
    EndWalks();
    db_ = nullptr;
    statements_.clear();
    idleWalkStatements_.clear();
    // The parent's read is not the child's.
    heldRead_ = false;
    index_ = nullptr;
    isWal_ = false;
    writableAtMs_ = -1;  // a child may be another user
    schemaReady_ = false;
    walReady_ = false;
    inTransaction_ = false;
    writeTransaction_ = false;
    orderIndexDeferred_ = false;
    counterLoaded_ = false;
    counterDirty_ = false;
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

// Looks at the file before SQLite does. A FIFO or a device is never opened
// for reading in a way that could wait, and a file that is no SQLite
// database is never handed to SQLite, which would take it as empty or make
// it one.
LONG Database::Probe(bool* exists, std::string* reason)
{
    *exists = false;
    int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return ERROR_SUCCESS;
        *reason = strerror(errno);
        if (errno == ENOTDIR) {
            *reason = "a part of the path is not a directory";
            return ERROR_BADDB;
        }
        return (errno == EACCES || errno == EPERM) ? ERROR_ACCESS_DENIED : kErrorRegistryIoFailed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *reason = strerror(errno);
        close(fd);
        return kErrorRegistryIoFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *reason = FileKind(st.st_mode);
        return ERROR_BADDB;
    }
    unsigned char header[kSqliteHeaderSize];
    size_t got = 0;
    while (got < sizeof header) {
        ssize_t n = read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    *exists = true;
    if (st.st_size == 0)
        return ERROR_SUCCESS;  // what SQLite makes an empty database of
    if (got < sizeof header || memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0) {
        if (LooksLikeRegText(header, got))
            *reason = "a registry editor export, not a store; bring it in with `tavrin-store import`";
        else if (got < sizeof header && memcmp(header, kSqliteMagic, std::min(got, sizeof kSqliteMagic)) == 0)
            *reason = "damaged: the database is cut short";
        else
            *reason = "not a registry store (no SQLite database header)";
        return ERROR_BADDB;
    }
    unsigned pageSize = ReadBigEndian(header + 16, 2);
    if (pageSize == 1)
        pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) {
        *reason = "damaged: the database header is not valid";
        return ERROR_BADDB;
    }
    std::string sideFile = CheckSideFiles(path_);
    if (!sideFile.empty()) {
        *reason = sideFile;
        return ERROR_BADDB;
    }
    // While a journal is there the file may be half way through a change
    // that SQLite rolls back on the first read, and while the write-ahead
    // log holds pages a checkpoint may be writing them into the file; only
    // without them is the file whole by itself.
    bool hotJournal = false;
    for (const char* suffix : {kJournalSuffix, kWalSuffix}) {
        struct stat side;
        std::string sidePath = path_ + suffix;
        hotJournal = hotJournal || (stat(sidePath.c_str(), &side) == 0 && side.st_size > 0);
    }
    unsigned pages = ReadBigEndian(header + 28, 4);
    bool pagesValid = pages > 0 && memcmp(header + 24, header + 92, 4) == 0;
    if (!hotJournal && ((uint64_t)st.st_size % pageSize != 0 ||
                        (pagesValid && (uint64_t)st.st_size < (uint64_t)pages * pageSize))) {
        *reason = "damaged: the database is cut short";
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

LONG Database::Connect(bool create, std::string* reason)
{
    // Nothing here reads SQLite's memory statistics, and keeping them
    // takes a lock around every allocation: measured, 7 to 9 in 100 of the
    // instructions of an import or an export of a million ProgIDs. Only
    // possible before SQLite's first use in the process; later it changes
    // nothing.
    static const int kNoMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)kNoMemoryStatistics;
    // A write past the file size limit then fails as a full disk does,
    // with the change rolled back, where the signal would end the process
    // in the middle of it.
    static const bool kNoFileSizeSignal = signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
    (void)kNoFileSizeSignal;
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
    sqlite3_busy_handler(db_, BusyHandler, &busyStart_);
    // The write-ahead log and its index stay beside the store when the
    // last process lets go of it: a reader who may not write the
    // directory can read a store in WAL mode only while both are there.
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    // An emptied log is cut back, so that it does not keep the size of
    // the largest change ever made.
    sqlite3_exec(db_, "PRAGMA journal_size_limit=0", nullptr, nullptr, nullptr);
    if (mode_ == OpenMode::kReadOrWrite) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            isWal_ = ColumnIs(s, 0, "wal");
        sqlite3_finalize(s);
    }
    if (mode_ == OpenMode::kBulkWrite) {
        std::string cache = "PRAGMA cache_size=-" + std::to_string(kBulkCacheKiB);
        sqlite3_exec(db_, cache.c_str(), nullptr, nullptr, nullptr);
    }
    return CheckSchema(reason);
}

// Tells the schema: ours (schemaReady_), none yet (an empty database), or
// something this code must not touch.
LONG Database::CheckSchema(std::string* reason)
{
    schemaReady_ = false;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr);
    int version = 0;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            version = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) {
        LONG status = Fail(rc);
        *reason = status == ERROR_BADDB ? lastError_ : "cannot be read: " + lastError_;
        return status;
    }
    if (version == kSchemaVersion) {
        LONG status = VerifySchemaText(reason);
        if (status)
            return status;
        // The first page of each table and index: a store whose pages are
        // gone to garbage says so at once, not at the first key it lacks.
        rc = sqlite3_exec(db_,
                          "SELECT (SELECT count(*) FROM meta), EXISTS(SELECT 1 FROM keys),"
                          " EXISTS(SELECT 1 FROM vals), EXISTS(SELECT 1 FROM vals INDEXED BY vals_order)",
                          nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            LONG status = Fail(rc);
            *reason = status == ERROR_BADDB ? lastError_ : "cannot be read: " + lastError_;
            return status;
        }
        schemaReady_ = true;
        return ERROR_SUCCESS;
    }
    if (version > kSchemaVersion) {
        *reason = "made by a newer version of this tool (schema " + std::to_string(version) + "; this one reads " +
                  std::to_string(kSchemaVersion) + ")";
        return ERROR_BADDB;
    }
    int tables = -1;
    rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW)
        tables = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    if (tables < 0) {
        LONG status = Fail(rc);
        *reason = status == ERROR_BADDB ? lastError_ : "cannot be read: " + lastError_;
        return status;
    }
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
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, kSchemaText, -1, &s, nullptr);
    size_t found = 0;
    std::string wrong;
    while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        const SchemaObject* o = SchemaObjectNamed((const char*)sqlite3_column_text(s, 1));
        if (o && ColumnIs(s, 0, o->type) && ColumnIs(s, 2, o->table) && ColumnIs(s, 3, o->sql))
            found++;
        else if (wrong.empty())
            wrong = sqlite3_column_text(s, 1) ? (const char*)sqlite3_column_text(s, 1) : "?";
        rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
        LONG status = Fail(rc);
        *reason = status == ERROR_BADDB ? lastError_ : "cannot be read: " + lastError_;
        return status;
    }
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
        int rc = sqlite3_exec(db_, o.sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return Fail(rc);
    }
    std::string sql = "INSERT INTO keys(parent, name_folded, name, id) VALUES";
    KeyId id = 1;
    for (size_t i = 0; i < kRootKeyCount; i++) {
        if (!kRootKeys[i].stored)
            continue;
        if (id > 1)
            sql += ",";
        sql += "(0,'" + asciifold::Fold(kRootKeys[i].name) + "','" + kRootKeys[i].name + "'," + std::to_string(id) +
               ")";
        id++;
    }
    sql += "; INSERT INTO meta(name, value) VALUES('" + std::string(kKeyCounter) + "'," +
           std::to_string(FirstFreeKeyId()) + "); PRAGMA user_version=" + std::to_string(kSchemaVersion);
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return Fail(rc);
    schemaReady_ = true;
    schemaMadeHere_ = true;
    return ERROR_SUCCESS;
}

LONG Database::Fail(int rc)
{
    // A side file that the guarding VFS refused: SQLite only saw a file
    // it could not open.
    std::string refused = TakeSideFileRefusal();
    if (!refused.empty()) {
        lastError_ = refused;
        return ERROR_BADDB;
    }
    int extended = db_ ? sqlite3_extended_errcode(db_) : rc;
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
    lastError_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    LONG status = StatusOf(rc);
    if (status == ERROR_BADDB)
        lastError_ = "damaged: " + lastError_;
    return status ? status : kErrorRegistryIoFailed;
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

namespace {

// The first bytes of the log index at path, mapped once per file for
// the life of the process. A descriptor of the index is never closed:
// closing one would drop every lock this process holds on the file, its
// SQLite connections' among them. Null when there is none to map.
const volatile unsigned char* MappedIndex(const std::string& path, size_t size)
{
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
    struct stat opened;
    void* map = MAP_FAILED;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size >= (off_t)size)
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
        index_ = MappedIndex(std::string(file) + "-shm", 2 * kHeaderSize);
        if (!index_)
            return false;
    }
    unsigned char both[2 * kHeaderSize];
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    for (size_t i = 0; i < sizeof both; i++)
        both[i] = index_[i];
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const size_t kIsInit = 12;
    if (memcmp(both, both + kHeaderSize, kHeaderSize) != 0 || both[kIsInit] != 1)
        return false;
    memcpy(header, both, kHeaderSize);
    return true;
}

// Keeps the read of the last call when no other process committed since
// it began, else begins a new one. The index's header is read before the
// read begins, so that the read is never older than the header it is
// told by: a commit in between only makes the next call begin anew.
uint64_t Database::calls_ = 0;

LONG Database::HoldRead()
{
    if (heldRead_ && checkedCall_ == calls_)
        return ERROR_SUCCESS;
    checkedCall_ = calls_;
    unsigned char now[sizeof heldHeader_];
    bool known = isWal_ && IndexHeader(now);
    if (heldRead_) {
        if (known && memcmp(now, heldHeader_, sizeof now) == 0)
            return ERROR_SUCCESS;
        EndHeldRead();
    }
    if (!known)
        return ERROR_SUCCESS;  // each statement reads the store by itself
    int rc = sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM meta", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        LONG status = Fail(rc);
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return status;
    }
    memcpy(heldHeader_, now, sizeof now);
    heldRead_ = true;
    heldReads_++;  // every slot of the key cache is now empty
    return ERROR_SUCCESS;
}

void Database::EndHeldRead()
{
    if (heldRead_ && db_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    heldRead_ = false;
}

sqlite3_stmt* Database::Prepared(Stmt which)
{
    if (statements_.size() < (size_t)kStmtCount)
        statements_.resize(kStmtCount, nullptr);
    sqlite3_stmt*& s = statements_[which];
    if (!s) {
        int rc = sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        if (rc != SQLITE_OK) {
            Fail(rc);
            s = nullptr;
        }
    }
    return s;
}

void Database::SuspendCursors()
{
    for (Cursor* c : cursors_)
        c->Release();
}

void Database::EndWalks()
{
    for (ChildWalk* w : walks_)
        w->End();
}

int Database::Writable()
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

int64_t Database::ModifiedTimeNs() const
{
    struct stat st;
    if (path_.empty() || stat(path_.c_str(), &st) != 0)
        return 0;
    return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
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
            reason = strerror(errno);
            status = ERROR_ACCESS_DENIED;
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
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return Fail(rc);
    inTransaction_ = true;
    writeTransaction_ = true;
    schemaMadeHere_ = false;
    // Another process may have made the schema since this one looked.
    LONG status = CheckSchema(&reason);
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
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
    bool wal = false;
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        wal = ColumnIs(s, 0, "wal");
        rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_OK)
        return Fail(rc);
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
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, "SELECT EXISTS(SELECT 1 FROM vals)", -1, &s, nullptr);
    bool empty = false;
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        empty = sqlite3_column_int(s, 0) == 0;
        rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    if (rc == SQLITE_OK && empty)
        rc = sqlite3_exec(db_, "DROP INDEX vals_order", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && empty)
        orderIndexDeferred_ = true;
    return rc == SQLITE_OK ? ERROR_SUCCESS : Fail(rc);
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
    int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return Fail(rc);
    // BEGIN alone takes nothing; the first read takes the shared lock.
    rc = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        LONG failed = Fail(rc);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return failed;
    }
    inTransaction_ = true;
    writeTransaction_ = false;
    return ERROR_SUCCESS;
}

LONG Database::Commit()
{
    if (!inTransaction_)
        return ERROR_INVALID_PARAMETER;
    EndWalks();
    if (!db_ || (!writeTransaction_ && sqlite3_get_autocommit(db_))) {
        // A read of a store that was missing when it began holds nothing.
        inTransaction_ = false;
        return ERROR_SUCCESS;
    }
    if (writeTransaction_ && counterDirty_) {
        sqlite3_stmt* s = Prepared(kSetCounter);
        if (!s) {
            LONG status = kErrorRegistryIoFailed;
            Rollback();
            return status;
        }
        StmtUse use(s);
        BindText(s, 1, kKeyCounter);
        sqlite3_bind_int64(s, 2, nextKeyId_);
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) {
            LONG status = Fail(rc);
            Rollback();
            return status;
        }
    }
    if (orderIndexDeferred_) {
        int rc = sqlite3_exec(db_, kValueOrderIndex, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            LONG status = Fail(rc);
            Rollback();
            return status;
        }
        orderIndexDeferred_ = false;
    }
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // Readers kept the store past the busy timeout (or the disk
        // failed): the change is dropped whole.
        LONG status = Fail(rc);
        Rollback();
        return status;
    }
    // The change is in the log; copied into the database file too, as far
    // as no reader still needs what the file held, so that the file alone
    // holds the store whenever nothing reads it. Never waits: a failure
    // leaves the change in the log, where every reader finds it.
    if (writeTransaction_)
        sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    inTransaction_ = false;
    writeTransaction_ = false;
    counterLoaded_ = false;
    counterDirty_ = false;
    return ERROR_SUCCESS;
}

void Database::Rollback()
{
    EndWalks();
    if (db_ && inTransaction_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (schemaMadeHere_)
        schemaReady_ = false;
    schemaMadeHere_ = false;
    orderIndexDeferred_ = false;
    inTransaction_ = false;
    writeTransaction_ = false;
    counterLoaded_ = false;
    counterDirty_ = false;
}

// ---------------------------------------------------------------- keys

LONG Database::FindKey(KeyId parent, std::string_view name, KeyEntry* entry)
{
    if (parent == kTopKey) {
        KeyId id = StoredRootId(name);
        if (!id)
            return ERROR_FILE_NOT_FOUND;
        const RootKey* root = RootKeyByName(name);
        entry->id = id;
        entry->name = root->name;
        entry->folded = asciifold::Fold(root->name);
        return ERROR_SUCCESS;
    }
    bool usable;
    LONG status = Ready(&usable);
    if (status || !usable)
        return status ? status : ERROR_FILE_NOT_FOUND;
    return FindFolded(parent, asciifold::Fold(name), entry);
}

// In a read held between calls the keys cannot change: the keys on the
// way to others (SOFTWARE\\Classes\\CLSID, as every class's path begins)
// are looked up once. The answers stay as long as the read.
LONG Database::FindFolded(KeyId parent, const std::string& folded, KeyEntry* entry)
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
    sqlite3_stmt* s = Prepared(kFindKey);
    if (!s)
        return kErrorRegistryIoFailed;
    StmtUse use(s);
    sqlite3_bind_int64(s, 1, parent);
    BindTextInPlace(s, 2, folded);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE)
        return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return Fail(rc);
    entry->id = sqlite3_column_int64(s, 0);
    ColumnBytes(s, 1, &entry->name);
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
        sqlite3_stmt* s = Prepared(kGetCounter);
        if (!s)
            return kErrorRegistryIoFailed;
        StmtUse use(s);
        BindText(s, 1, kKeyCounter);
        int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW)
            return rc == SQLITE_DONE ? ERROR_BADDB : Fail(rc);
        nextKeyId_ = sqlite3_column_int64(s, 0);
        counterLoaded_ = true;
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
    sqlite3_stmt* s = Prepared(kInsertKey);
    if (!s)
        return kErrorRegistryIoFailed;
    int rc;
    std::string folded = asciifold::Fold(name);
    {
        StmtUse use(s);
        sqlite3_bind_int64(s, 1, parent);
        BindTextInPlace(s, 2, folded);
        BindTextInPlace(s, 3, name);
        sqlite3_bind_int64(s, 4, newId);
        rc = sqlite3_step(s);
    }
    if (rc != SQLITE_DONE)
        return Fail(rc);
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
    bool usable;
    LONG status = Ready(&usable);
    if (status || !usable)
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
    bool usable;
    LONG status = Ready(&usable);
    if (status || !usable)
        return status;
    sqlite3_stmt* s = Prepared(kHasSubKeys);
    if (!s)
        return kErrorRegistryIoFailed;
    StmtUse use(s);
    sqlite3_bind_int64(s, 1, id);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        *any = true;
    else if (rc != SQLITE_DONE)
        return Fail(rc);
    return ERROR_SUCCESS;
}

// Deletes the values and sub-keys of the tree under id, the key's own
// values included; the key's own row stays.
LONG Database::DeleteBelow(KeyId id, bool* changed)
{
    for (Stmt which : {kDeleteTreeValues, kDeleteTreeKeys}) {
        sqlite3_stmt* s = Prepared(which);
        if (!s)
            return kErrorRegistryIoFailed;
        StmtUse use(s);
        sqlite3_bind_int64(s, 1, id);
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE)
            return Fail(rc);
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
    sqlite3_stmt* s = Prepared(kDeleteKeyRow);
    if (!s)
        return kErrorRegistryIoFailed;
    StmtUse use(s);
    sqlite3_bind_int64(s, 1, parent);
    BindText(s, 2, entry.folded);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE)
        return Fail(rc);
    return ERROR_SUCCESS;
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
    bool usable;
    LONG status = Ready(&usable);
    if (status || !usable)
        return status ? status : ERROR_FILE_NOT_FOUND;
    sqlite3_stmt* s = Prepared(kGetValue);
    if (!s)
        return kErrorRegistryIoFailed;
    StmtUse use(s);
    sqlite3_bind_int64(s, 1, key);
    BindText(s, 2, asciifold::Fold(name));
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE)
        return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return Fail(rc);
    ColumnBytes(s, 0, &value->name);
    value->type = (DWORD)sqlite3_column_int64(s, 1);
    ColumnBytes(s, 2, &value->data);
    value->ord = sqlite3_column_int64(s, 3);
    return ERROR_SUCCESS;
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
    sqlite3_stmt* s = Prepared(ord ? kSetValueAt : kSetValue);
    if (!s)
        return kErrorRegistryIoFailed;
    std::string folded = asciifold::Fold(name);
    StmtUse use(s);
    if (ord)
        sqlite3_bind_int64(s, 6, ord);
    sqlite3_bind_int64(s, 1, key);
    BindTextInPlace(s, 2, folded);
    BindTextInPlace(s, 3, name);
    sqlite3_bind_int64(s, 4, type);
    BindBlobInPlace(s, 5, data);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE)
        return Fail(rc);
    if (changed)
        *changed = sqlite3_changes(db_) > 0;
    return ERROR_SUCCESS;
}

LONG Database::DeleteValue(KeyId key, std::string_view name)
{
    if (!writeTransaction_)
        return ERROR_INVALID_PARAMETER;
    sqlite3_stmt* s = Prepared(kDeleteValue);
    if (!s)
        return kErrorRegistryIoFailed;
    StmtUse use(s);
    sqlite3_bind_int64(s, 1, key);
    BindText(s, 2, asciifold::Fold(name));
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE)
        return Fail(rc);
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
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &s, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (!text->empty())
            *text += '\n';
        const unsigned char* line = sqlite3_column_text(s, 0);
        *text += line ? (const char*)line : "";
        rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE)
        return Fail(rc);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- cursors

Cursor::Cursor(Database& db, KeyId key, Kind kind) : db_(db), key_(key), kind_(kind)
{
    db_.cursors_.push_back(this);
}

Cursor::~Cursor()
{
    Release();
    std::vector<Cursor*>& all = db_.cursors_;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

// Drops the batch; the place it stood at is kept as the last row given,
// from which the next Fill seeks.
void Cursor::Release()
{
    if (next_ > 0 && next_ <= count_) {
        if (kind_ == Kind::kSubKeys)
            lastFolded_ = asciifold::Fold(keys_[next_ - 1].name);
        else
            lastOrd_ = values_[next_ - 1].ord;
    }
    count_ = 0;
    next_ = 0;
    live_ = false;
}

void Cursor::Rewind()
{
    Release();
    started_ = false;
}

// Reads the next batch: the rows after the last one given (from the first
// after a Rewind), by a keyed seek, so that a walk through a million rows
// stays linear. The statement is reset before this returns, which ends
// the read unless the caller holds a transaction.
LONG Cursor::Fill()
{
    Release();
    bool usable;
    LONG status = db_.Ready(&usable);
    if (status)
        return status;
    if (!usable)
        return ERROR_NO_MORE_ITEMS;
    Database::Stmt which = kind_ == Kind::kValues ? Database::kValuesAfter
                           : started_             ? Database::kSubKeysAfter
                                                  : Database::kSubKeysAll;
    sqlite3_stmt* s = db_.Prepared(which);
    if (!s)
        return kErrorRegistryIoFailed;
    StmtUse use(s);
    sqlite3_bind_int64(s, 1, key_);
    if (which == Database::kSubKeysAfter)
        BindText(s, 2, lastFolded_);
    else if (which == Database::kValuesAfter)
        sqlite3_bind_int64(s, 2, started_ ? lastOrd_ : INT64_MIN);
    size_t rows = 0;
    size_t bytes = 0;
    int rc = SQLITE_ROW;
    while (rows < kCursorBatchRows && bytes < kCursorBatchBytes && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        // The entries of the batch keep their strings' room from batch to batch.
        if (kind_ == Kind::kSubKeys) {
            if (keys_.size() <= rows)
                keys_.resize(rows + 1);
            KeyEntry& entry = keys_[rows];
            entry.id = sqlite3_column_int64(s, 0);
            ColumnBytes(s, 1, &entry.name);
            bytes += 2 * entry.name.size();
        } else {
            if (values_.size() <= rows)
                values_.resize(rows + 1);
            ValueEntry& value = values_[rows];
            ColumnBytes(s, 0, &value.name);
            value.type = (DWORD)sqlite3_column_int64(s, 1);
            ColumnBytes(s, 2, &value.data);
            value.ord = sqlite3_column_int64(s, 3);
            bytes += value.name.size() + value.data.size();
        }
        rows++;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return db_.Fail(rc);
    count_ = rows;
    return rows ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

LONG Cursor::Step(Kind kind)
{
    if (kind_ != kind)
        return ERROR_INVALID_PARAMETER;
    if (!Buffered()) {
        LONG status = Fill();
        if (status)
            return status;
    }
    next_++;
    started_ = true;
    live_ = true;
    return ERROR_SUCCESS;
}

LONG Cursor::NextKey(KeyEntry* entry)
{
    LONG status = Step(Kind::kSubKeys);
    if (status)
        return status;
    *entry = keys_[next_ - 1];
    entry->folded = asciifold::Fold(entry->name);
    return ERROR_SUCCESS;
}

LONG Cursor::NextKey(const KeyEntry** entry)
{
    LONG status = Step(Kind::kSubKeys);
    *entry = status ? nullptr : &keys_[next_ - 1];
    return status;
}

LONG Cursor::NextValue(ValueEntry* value)
{
    LONG status = Step(Kind::kValues);
    if (status)
        return status;
    *value = values_[next_ - 1];
    return ERROR_SUCCESS;
}

LONG Cursor::NextValue(const ValueEntry** value)
{
    LONG status = Step(Kind::kValues);
    *value = status ? nullptr : &values_[next_ - 1];
    return status;
}

// ---------------------------------------------------------------- walks

ChildWalk::ChildWalk(Database& db, KeyId parent) : db_(db), parent_(parent)
{
    db_.walks_.push_back(this);
}

ChildWalk::~ChildWalk()
{
    End();
    std::vector<ChildWalk*>& all = db_.walks_;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

// Ends the read; the statement goes back for the next walk at this depth.
void ChildWalk::End()
{
    if (stmt_) {
        sqlite3_reset(stmt_);
        db_.idleWalkStatements_.push_back(stmt_);
        stmt_ = nullptr;
    }
    started_ = true;
    onRow_ = false;
}

LONG ChildWalk::Step()
{
    int rc = sqlite3_step(stmt_);
    onRow_ = rc == SQLITE_ROW;
    if (onRow_)
        return ERROR_SUCCESS;
    LONG status = rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : db_.Fail(rc);
    End();
    return status;
}

LONG ChildWalk::NextKey(KeyEntry* entry, bool* hasSubKeys)
{
    if (!started_) {
        if (!db_.InTransaction())
            return ERROR_INVALID_PARAMETER;
        started_ = true;
        bool usable;
        LONG status = db_.Ready(&usable);
        if (status || !usable)
            return status ? status : ERROR_NO_MORE_ITEMS;
        if (!db_.idleWalkStatements_.empty()) {
            stmt_ = db_.idleWalkStatements_.back();
            db_.idleWalkStatements_.pop_back();
        } else {
            int rc = sqlite3_prepare_v3(db_.db_, kSql[Database::kChildWalk], -1, SQLITE_PREPARE_PERSISTENT, &stmt_,
                                        nullptr);
            if (rc != SQLITE_OK) {
                stmt_ = nullptr;
                return db_.Fail(rc);
            }
        }
        sqlite3_bind_int64(stmt_, 1, parent_);
        status = Step();
        if (status)
            return status;
    }
    // The rest of the last sub-key's values, if it was not read to its end.
    while (onRow_ && haveKey_ && sqlite3_column_int64(stmt_, 0) == key_) {
        LONG status = Step();
        if (status)
            return status;
    }
    if (!onRow_)
        return ERROR_NO_MORE_ITEMS;
    entry->id = sqlite3_column_int64(stmt_, 0);
    ColumnBytes(stmt_, 1, &entry->name);
    ColumnBytes(stmt_, 2, &entry->folded);
    *hasSubKeys = sqlite3_column_int(stmt_, 3) != 0;
    key_ = entry->id;
    haveKey_ = true;
    return ERROR_SUCCESS;
}

LONG ChildWalk::NextValue(ValueEntry* value)
{
    if (!onRow_ || !haveKey_ || sqlite3_column_int64(stmt_, 0) != key_)
        return ERROR_NO_MORE_ITEMS;
    if (sqlite3_column_type(stmt_, 7) == SQLITE_NULL) {
        // The sub-key has no values: its one row is given.
        LONG status = Step();
        return status == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : status;
    }
    ColumnBytes(stmt_, 4, &value->name);
    value->type = (DWORD)sqlite3_column_int64(stmt_, 5);
    ColumnBytes(stmt_, 6, &value->data);
    value->ord = sqlite3_column_int64(stmt_, 7);
    LONG status = Step();
    return status == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : status;
}

}  // namespace regdb
