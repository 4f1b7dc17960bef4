/*
 * regstore/: the registry store of the Linux build, one SQLite database,
 * with its cursors and tree walk, the rules for the store's file and its
 * side files. It may include lib/base/ (the Win32 types and statuses),
 * lib/regkeys/, lib/text/ and SQLite, nothing else of the project;
 * SqliteStore.h is its public header, the rest its own.
 *
 * The registry store of the Linux build: one SQLite database.
 *
 *   keys(parent, name_folded, name, id)             WITHOUT ROWID, primary key (parent, name_folded)
 *   vals(key, name_folded, ord, name, type, data)   WITHOUT ROWID, primary key (key, name_folded)
 *   meta(name, value)                               the key id counter
 *
 * The primary key of keys is the enumeration order of sub-keys (names with
 * a-z upper-cased, compared as bytes); values come in the order of ord,
 * their creation order, through an index on (key, ord). The hidden top key
 * has id kTopKey and no row; its children are the stored root keys (see
 * RootKeys.h), made with the schema. A key id is never given twice, so a
 * handle on a deleted key never finds a newer key of the same name.
 * PRAGMA user_version holds the schema version and is checked on open.
 *
 * WAL mode, synchronous=FULL, every change one BEGIN IMMEDIATE ... COMMIT:
 * a reader never waits for a change nor holds one up, and a process killed
 * at any moment leaves a store that SQLite brings back to its last commit.
 * The log (-wal) and its index (-shm) stay beside the store when the last
 * connection closes, as a reader who may not write the directory can read
 * a WAL store only through them; but each connection that may write
 * empties the log as it closes, unless another process still reads
 * through it, so that the file alone holds the store once nothing uses it. They and a rollback journal (a store of
 * an earlier version) are checked before SQLite may use them (SideFiles.h).
 * The schema's text in sqlite_master must be what this code makes.
 *
 * Names and data are 8-bit bytes, kept exactly as given. Statuses are
 * Win32 ones: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_BADDB (not a store,
 * or damaged), ERROR_ACCESS_DENIED, kErrorRegistryBusy (another process
 * held the store longer than the busy timeout), ERROR_NOT_ENOUGH_MEMORY,
 * kErrorRegistryIoFailed.
 *
 * Nothing here locks a mutex: the caller serialises every use of a
 * Database and its cursors. Every name is hidden from the dynamic symbol
 * table, so that a server module loaded by the tool never binds one of its
 * own names to these. The Win32 face (platform/posix/Registry.cpp), the
 * store's command and the tests include this header.
 */
#ifndef TAVRIN_REGSTORE_SQLITESTORE_H
#define TAVRIN_REGSTORE_SQLITESTORE_H

#include "lib/base/WinApi.h"
#include "lib/base/Visibility.h"
#include "lib/regkeys/KeyPath.h"

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace regdb TAVRIN_HIDDEN {

using KeyId = int64_t;

// The hidden top key: its children are the stored root keys.
const KeyId kTopKey = 0;

// The schema this code reads and writes, in PRAGMA user_version.
const int kSchemaVersion = 1;

// How long a call waits for other processes to let go of the store, in
// all: every wait of one call of the Win32 layer (or of one command of
// tavrin-store) comes out of the one bound (Database::WaitLeftMs).
const int kBusyTimeoutMs = 5000;

// The bound in force: kBusyTimeoutMs, unless a test has set a shorter one
// so that the waits it provokes last milliseconds. Set before any wait.
int BusyTimeoutMs();
void SetBusyTimeoutMs(int ms);

// How long Database::Writable keeps its answer.
const int kWritableKeptMs = 100;

// A write-ahead log this long that a reader keeps from being copied back
// into the database file is one a change tells of (Database::HeldLogNote).
const int64_t kHeldLogBytes = 64 * 1024 * 1024;

// A cursor reads this many rows at once, or fewer once their names and
// data pass kCursorBatchBytes (a batch holds one row at least). Each batch
// is a read of its own, a dozen system calls of SQLite's locking: at 256
// rows they cost a walk through a million sub-keys a third more time.
const size_t kCursorBatchRows = 1024;
const size_t kCursorBatchBytes = 256 * 1024;

// Statuses not in the Win32 header set that the project declares.
const LONG kErrorRegistryIoFailed = 1016;  // ERROR_REGISTRY_IO_FAILED
const LONG kErrorRegistryBusy = 170;       // ERROR_BUSY

// The files SQLite keeps beside a store, named by a suffix to its path:
// the rollback journal, the write-ahead log and the log's index.
const char kJournalSuffix[] = "-journal";
const char kWalSuffix[] = "-wal";
const char kShmSuffix[] = "-shm";
const char* const kSideFileSuffixes[] = {kJournalSuffix, kWalSuffix, kShmSuffix};

// The path that the store lives at for this process now: $TAVRIN_REGISTRY,
// else $XDG_DATA_HOME/tavrin/registry.db (an absolute XDG_DATA_HOME only),
// else $HOME/.local/share/tavrin/registry.db, HOME from the password
// database when unset. Empty when none can be made.
std::string StorePathFromEnvironment();
// Whether StorePathFromEnvironment is path, without making the text when
// TAVRIN_REGISTRY names the store (each call of the Win32 layer asks).
bool EnvironmentNamesStore(const std::string& path);

// Non-zero when this process may change the store at path: the file and
// its directory are writable (the journal is made there), or the file is
// missing and the nearest existing directory above it is writable.
int StoreWritable(const std::string& path);

enum class OpenMode {
    kRead,         // never makes or changes a file; a missing store reads as empty
    kReadOrWrite,  // reads always; each Begin checks that this process may write (the Win32 layer)
    kWrite,        // as kReadOrWrite, but Open fails when this process may not write the store
    kBulkWrite,    // kWrite fit for one transaction of millions of rows (a larger page cache;
                   // into a store without values, their order index is built at the commit)
};

struct KeyEntry {
    KeyId id = 0;
    std::string name;    // as created
    std::string folded;  // a-z upper-cased: the enumeration order
};

struct ValueEntry {
    std::string name;  // as created; empty for the default value
    DWORD type = 0;    // REG_SZ, REG_DWORD, ... or any other number
    std::string data;  // the bytes as given
    int64_t ord = 0;   // creation order within the key
};

class Connection;
class Cursor;

class Database {
public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens the store at path. The file is looked at before SQLite may
    // touch it: a path that is not a regular file (a FIFO, a device, a
    // directory) is refused at once and never waited on, as is a file
    // that is not an SQLite database (a .reg text, random bytes), one that
    // is cut short, and one of a newer schema: ERROR_BADDB, with *reason
    // saying why in words that follow "path: " in a message. A symbolic
    // link is the file it points to. ERROR_ACCESS_DENIED: the file cannot
    // be read, or with kWrite or kBulkWrite the store cannot be written
    // (StoreWritable). A missing file succeeds with Exists() false: reads
    // find only the root keys, empty, and in a mode that writes the first
    // Begin makes the file and its directories. Opening again first closes.
    LONG Open(const std::string& path, OpenMode mode, std::string* reason);
    // Lets go of the store: its log is copied back into the file and
    // emptied when no other process holds it, so that the file alone
    // holds the store once nothing uses it.
    void Close();
    // Closes the connection as Close does, but stays open: a later call
    // connects anew. For the end of a process, whose last calls may
    // still come after it.
    void LetGo();

    const std::string& Path() const;
    bool IsOpen() const;
    // The database file exists (it may still be empty of keys).
    bool Exists() const;
    // Modification time of the database file in ns since 1970, 0 if none.
    int64_t ModifiedTimeNs() const;

    // One change: BEGIN IMMEDIATE, waiting at most kBusyTimeoutMs for other
    // processes (kErrorRegistryBusy after that). Lets go of every cursor's
    // batch first (see SuspendCursors), so that what a cursor gives after
    // the change is read after it.
    // ERROR_ACCESS_DENIED in kRead mode or when this process may not
    // write the store now. Makes the store when it is missing.
    LONG Begin();
    // A read transaction: one consistent view across many calls, as for
    // an export. Other processes' changes wait until Commit or Rollback.
    LONG BeginRead();
    // Ends the transaction that Begin or BeginRead started. On failure the
    // change is rolled back and nothing of it is kept.
    LONG Commit();
    void Rollback();
    bool InTransaction() const { return inTransaction_; }
    // The change now running began on a store without values (a bulk
    // change only): every value it holds was set by it.
    bool ValuesAllNew() const { return orderIndexDeferred_; }

    // The sub-key of parent called name (compared without ASCII case);
    // ERROR_FILE_NOT_FOUND when there is none.
    LONG FindKey(KeyId parent, std::string_view name, KeyEntry* entry);
    // The same for a caller that keeps only the key's id and folded name,
    // as a walk down a path does: entry->name may be left as it was.
    LONG FindKeyId(KeyId parent, std::string_view name, KeyEntry* entry);
    // Finds the sub-key or makes it with the name as given; *created tells
    // which (may be null). Inside Begin only. Names are not checked here:
    // the caller refuses what it must (length, depth, characters).
    LONG CreateKey(KeyId parent, std::string_view name, KeyId* id, bool* created);
    // Whether key id is still the sub-key of parent with this folded name.
    LONG KeyAlive(KeyId parent, std::string_view folded, KeyId id, bool* alive);
    // Whether the key has any sub-key.
    LONG HasSubKeys(KeyId id, bool* any);
    // Deletes the sub-key of parent called name with its whole tree;
    // ERROR_FILE_NOT_FOUND when there is none. Inside Begin only.
    LONG DeleteTree(KeyId parent, std::string_view name);
    // Deletes every sub-key (with its tree) and every value of the key,
    // which stays. *changed tells whether there was anything. Inside Begin only.
    LONG ClearKey(KeyId id, bool* changed);

    // The value called name (null or "" is the default value), all but
    // its ord, which is left 0 (only an enumeration needs the values'
    // order); ERROR_FILE_NOT_FOUND when there is none.
    LONG GetValue(KeyId key, std::string_view name, ValueEntry* value);
    // Sets a value, keeping the name and place of one that exists; a new
    // one comes after the others. *changed (may be null) tells whether the
    // store now holds something else. Inside Begin only.
    LONG SetValue(KeyId key, std::string_view name, DWORD type, std::string_view data, bool* changed);
    // As SetValue, for a caller that knows every value the key holds (it
    // made the key in this change, and each value since): a new value takes
    // ord as its place, which must be above every ord the key holds, so
    // that the others need not be looked at. ord must be above 0.
    LONG SetValueAt(KeyId key, std::string_view name, DWORD type, std::string_view data, int64_t ord,
                    bool* changed);
    // ERROR_FILE_NOT_FOUND when there is no such value. Inside Begin only.
    LONG DeleteValue(KeyId key, std::string_view name);

    // Drops the rows every cursor read ahead; each reads on after the row
    // it gave last at its next step, and so sees this process's changes.
    // A change does this itself; a caller with several Databases on one
    // file lets the others' cursors go before it changes one.
    void SuspendCursors();

    // The Win32 layer's calls (kReadOrWrite only): the reads of one call
    // are made in one read of the store, which stands until the next call
    // finds that another process committed a change since it began (told
    // by the log's index, a read of its first bytes), or until this
    // process changes the store. So a call sees one state of the store, a
    // call after another process's commit sees that commit, and a run of
    // point reads costs no lock and no system call each. A read that
    // stands holds up no change (WAL mode). Marks that a call begins.
    static void NewCall();
    // Whether the read that stands between the layer's calls still stands
    // for this call: no other process committed since it began. Costs no
    // system call, so a caller that would look at the file to tell a change
    // of the store need look only when this is false.
    bool ReadStands();
    // While ReadStands, a number that names the read, never another's of
    // any Database: what a caller found in it under the same number still
    // holds. 0 when no read stands.
    uint64_t StandingRead();

    // What is left of the bound on waiting for other processes: it runs
    // from the first wait of a call of the Win32 layer (NewCall), or of
    // the process for any other use, and every wait of that call, SQLite's
    // own retries of a read of the log among them, comes out of it; 0 once
    // spent, and the call then fails with kErrorRegistryBusy.
    static int64_t WaitLeftMs();

    // StoreWritable for this store, as an open of a key asks it: the
    // answer is kept for kWritableKeptMs, as a run of opens would ask
    // the file system twice each. A change asks anew (Begin).
    int Writable();

    // Runs PRAGMA integrity_check; *text is what it said ("ok" when sound).
    LONG IntegrityCheck(std::string* text);

    // The file holds a store of this code's schema: false for a missing
    // or an empty one.
    bool IsStore() const;

    // Copies the store as it stands at one moment into the database file
    // at file, made empty by the caller (StoreBackup.cpp): one file with
    // neither journal nor log, whole once this returns ERROR_SUCCESS.
    // The copy holds one read of the store while it runs; a store missing
    // or empty has nothing to copy (ERROR_FILE_NOT_FOUND).
    LONG BackupTo(const std::string& file);
    // Replaces all that the store holds by what source holds, in one
    // change: a reader sees the store before or after it, a change of
    // another process comes wholly before or after it. source must be
    // open and hold a store (IsStore), checked by the caller; a store
    // missing is made. In kWrite mode only.
    LONG RestoreFrom(Database& source);

    // After a Commit: empty, or, when the log has passed kHeldLogBytes
    // because a read of another process keeps it from being copied
    // back, that in words that follow "path: " in a message.
    const std::string& HeldLogNote() const;

    // Why the last call failed, in words that follow "path: " in a message
    // (for ERROR_BADDB the whole reason, "damaged: ..." when SQLite found it).
    const std::string& LastError() const;

    // After fork() in the child: the parent's connection must not be used
    // there (its locks are the parent's). Forgets it without closing, so
    // that the next call opens the file anew.
    void ForgetAfterFork();

private:
    friend class Cursor;
    friend class TreeWalk;
    enum Stmt : int;

    LONG FindKeyNamed(KeyId parent, std::string_view name, KeyEntry* entry, bool named);
    LONG FindFolded(KeyId parent, const std::string& folded, KeyEntry* entry, bool named = true);
    LONG LookUpFolded(KeyId parent, const std::string& folded, KeyEntry* entry);
    LONG Ready(bool* usable);
    bool Usable(LONG* status, LONG whenEmpty);
    // The number of the read that stands between calls when no
    // transaction of the caller reads instead (Connection::HeldRead):
    // what the key cache and a cursor's batch hold was read in it. 0 for
    // none.
    uint64_t CallRead() const;
    template <typename Bind, typename Row>
    LONG Run(Stmt which, Bind bind, Row row);
    template <typename Bind>
    LONG Run(Stmt which, Bind bind);
    void EndTransactionState();
    LONG NextKeyId(KeyId* id);
    LONG DeferOrderIndex();
    LONG StoreValue(KeyId key, std::string_view name, DWORD type, std::string_view data, int64_t ord, bool* changed);
    LONG DeleteBelow(KeyId id, bool* changed);

    std::unique_ptr<Connection> conn_;  // the file, SQLite's handle and the read that stands
    bool schemaMadeHere_ = false;  // by the change now running
    // FindKey's answers in the held read, a slot per hash of the parent
    // and folded name: the few keys on the way to others stay, the many
    // looked up once pass through, and the slots' strings keep their room.
    struct CachedKey {
        uint64_t read = 0;  // CallRead when filled; another held read's slot is empty
        KeyId parent = 0;
        KeyEntry entry;
    };
    static const size_t kKeyCacheSlots = 256;
    std::vector<CachedKey> keyCache_;
    std::string folding_;         // FindKey's folded name
    bool orderIndexDeferred_ = false;  // vals_order dropped by the change now running, made at its commit
    bool inTransaction_ = false;
    bool writeTransaction_ = false;
    bool counterLoaded_ = false;  // during a change: nextKeyId_ holds the counter
    bool counterDirty_ = false;
    KeyId nextKeyId_ = 0;
    std::vector<Cursor*> cursors_;
    Cursor* stepped_ = nullptr;   // the cursor that gave a sub-key last, whose batch may answer lookups
};

// The sub-keys or the values of one key, stepped through in order without
// loading them: sub-keys in enumeration order, values in creation order.
// A cursor keeps its place across calls: it reads a batch of rows
// (kCursorBatchRows) by a keyed seek after the last row it gave (the
// folded name, or the ord), and gives the following rows from the batch;
// other processes may change the store while a cursor stands half way,
// and rows already read ahead do not show their changes. Each batch is
// read in the read that stands for the call (see NewCall), or inside a
// transaction of the caller, in that transaction. A change of
// this process drops the batch (the cursor then reads on after the last
// row it gave). Cursors nest: an export may walk a key's sub-keys while
// walking their parents'. A cursor must not outlive its Database.
//
// A walk that looks below each sub-key it is given (the lookup by a
// server's file name reads every CLSID's InprocServer32 default value)
// would cost a seek or two per sub-key. So the cursor that gave a sub-key
// last answers the Database's lookups of that sub-key from its batch, and
// learns from the lookups below it which sub-key is asked for, and whether
// that one's default value is; its later batches read them along, in the
// same query.
// It answers only in the read that its batch was read in, where a query
// would have found the same.
class Cursor {
public:
    enum class Kind { kSubKeys, kValues };

    Cursor(Database& db, KeyId key, Kind kind);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // The next sub-key; ERROR_NO_MORE_ITEMS after the last. A kSubKeys
    // cursor only.
    LONG NextKey(KeyEntry* entry);
    // The same without a copy: *entry is the cursor's own row, with its
    // folded name left empty, until the cursor's next step or a change.
    LONG NextKey(const KeyEntry** entry);
    // The next value; ERROR_NO_MORE_ITEMS after the last. A kValues cursor only.
    LONG NextValue(ValueEntry* value);
    LONG NextValue(const ValueEntry** value);
    // Back before the first row.
    void Rewind();
    // Whether the next row is at hand, read ahead with the last batch:
    // giving it reads nothing of the store.
    bool Buffered() const { return next_ < count_; }
    // Whether the row given last still stands as read: false before the
    // first row, after the end, and once a change of this process let the
    // cursor go.
    bool Live() const { return live_; }

private:
    friend class Database;
    // A sub-key's sub-key and its default value, read along with the
    // sub-key. The key's folded name is followKey_; its name as created
    // is not read, so only a lookup that needs no name is answered.
    struct Ahead {
        bool hasKey = false;
        KeyEntry key;
        bool hasValue = false;
        ValueEntry value;
    };

    LONG Fill();
    LONG Step(Kind kind);
    void Release();
    bool Answers() const;
    // From the batch: 1 and *entry or *value when the key or value is
    // there, 0 when it is not, -1 when the batch does not tell.
    // named: the lookup needs the key's name as created.
    int AnswerKey(KeyId parent, const std::string& folded, KeyEntry* entry, bool named);
    int AnswerValue(KeyId key, const std::string& folded, ValueEntry* value);
    // What a lookup that the batch could not answer found (id 0: nothing).
    void Learn(KeyId parent, const std::string& folded, KeyId id);

    Database& db_;
    KeyId key_;
    Kind kind_;
    std::vector<KeyEntry> keys_;      // the batch of a kSubKeys cursor
    std::vector<ValueEntry> values_;  // the batch of a kValues cursor
    size_t count_ = 0;                // rows in the batch (the vectors keep their room)
    size_t next_ = 0;                 // the batch's row to give next
    bool started_ = false;            // a row has been given since the last Rewind
    bool live_ = false;
    std::string lastFolded_;          // sub-keys: the folded name last given, once the batch is gone
    int64_t lastOrd_ = 0;             // values: the ord last given, once the batch is gone
    uint64_t batchRead_ = 0;          // the held read the batch was read in (Database::CallRead), 0 for none
    std::vector<Ahead> ahead_;        // beside keys_, when batchAhead_
    bool batchAhead_ = false;
    bool batchValues_ = false;        // and with the default values
    bool followKnown_ = false;        // the sub-key that lookups below a row ask for is learned:
    std::string followKey_;           // its folded name
    bool followsDefault_ = false;     // and its default value is asked for
    KeyId followId_ = 0;              // that sub-key of the row given last, once looked up
};

// Every key below one key, in the order an export writes them: depth
// first, the sub-keys of each key in enumeration order, each key with its
// values in creation order. Where a read per key would seek once for
// every key, a tree walk reads the tables mostly front to back, so a whole
// store costs little more than reading it once (SqliteTreeWalk.cpp); it
// holds the rows at hand, one statement per depth, and a bit per key id.
// It works only inside a transaction of the caller (BeginRead), and must
// end before it does. One walk may go through several branches in turn:
// what it reads first serves them all.
class TreeWalk {
public:
    explicit TreeWalk(Database& db);
    ~TreeWalk();
    TreeWalk(const TreeWalk&) = delete;
    TreeWalk& operator=(const TreeWalk&) = delete;

    // Starts on the keys below top, after whatever branch came before.
    // Outside a transaction ERROR_INVALID_PARAMETER.
    LONG Begin(KeyId top);
    // The next key, its id and name (its folded name is left as it was);
    // *depth is 1 for a sub-key of top, 2 for one of its sub-keys, and so
    // on. ERROR_NO_MORE_ITEMS after the last.
    LONG NextKey(KeyEntry* entry, size_t* depth);
    // The next value of the key NextKey gave last, without a copy: *value
    // is the walk's own, until its next step. ERROR_NO_MORE_ITEMS after
    // its last.
    LONG NextValue(const ValueEntry** value);

private:
    // Key ids, a bit each; all: every id counts as in the set.
    struct IdSet {
        std::vector<uint64_t> words;
        bool all = true;
        bool Has(KeyId id) const;
    };
    struct Depth {
        sqlite3_stmt* stmt = nullptr;
        bool onRow = false;
    };

    LONG Mark(const char* sql, IdSet* set);
    LONG MarkWhenWorth();
    LONG Open(KeyId parent);
    LONG Reach(sqlite3_stmt* s, bool* onRow, KeyId key);
    LONG LoadValues();

    Database& db_;
    bool marked_ = false;         // parents_ and valued_ are read, or are being
    size_t keysGiven_ = 0;
    IdSet parents_;               // keys that have sub-keys
    IdSet valued_;                // keys that have values
    std::vector<Depth> depths_;   // one statement per depth, kept for the walk
    std::vector<KeyId> open_;     // the keys whose sub-keys are being given, from top
    bool haveKey_ = false;        // a key was given, and its values may be asked for
    KeyId key_ = 0;               // the key given last
    sqlite3_stmt* values_ = nullptr;
    bool valuesOnRow_ = false;
    bool valuesReady_ = false;    // the values of key_ are in held_ or ordered_
    std::vector<ValueEntry> held_;  // the first heldCount_ are the key's
    size_t heldCount_ = 0;
    size_t given_ = 0;
    std::unique_ptr<Cursor> ordered_;  // for a key of many values
};

// Makes the settings the store needs for the whole process: SQLite's
// memory statistics off (they must be, before SQLite's first use) and a
// write past the file size limit a failure rather than a signal. Each
// program that uses the store calls it first thing; a connection calls it
// too, so that one that forgets is still correct. Once only, whoever calls.
void SetUpProcess();

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_SQLITESTORE_H */
