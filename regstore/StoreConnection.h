/*
 * The store's connection: the file opened and checked, SQLite's handle
 * with its settings, the schema, WAL mode, the read that stands between
 * the Win32 layer's calls, the answer whether this process may write, and
 * the runner every statement goes through, ending in one failure mapper
 * (Fail). What is stored, and the transactions on it, are Database's.
 */
#ifndef TAVRIN_REGSTORE_STORECONNECTION_H
#define TAVRIN_REGSTORE_STORECONNECTION_H

#include "SqliteStore.h"
#include "StoreLogIndex.h"
#include "StoreSql.h"
#include "lib/base/Visibility.h"

#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace regdb TAVRIN_HIDDEN {

// The name of the key id counter in the meta table.
extern const char kKeyCounter[];
// The index of the values' creation order (vals_order), as the schema
// makes it: without it every step of an enumeration would sort a key's
// values again.
extern const char kValueOrderIndex[];
// The first key id after the stored root keys, the counter's first value.
KeyId FirstFreeKeyId();

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // As Database::Open: the file is looked at first, then connected to
    // when it exists. Opening again first closes.
    LONG Open(const std::string& path, OpenMode mode, std::string* reason);
    // Ends the held read and whatever transaction stands (rolled back),
    // empties the log when no other process holds it, and closes.
    void Close();
    // As Close, but stays open: a later call connects anew.
    void LetGo();
    // After fork() in the child: forgets the parent's connection unclosed.
    void ForgetAfterFork();

    const std::string& Path() const { return path_; }
    OpenMode Mode() const { return mode_; }
    bool IsOpen() const { return open_; }
    // Null while the file is missing.
    sqlite3* Handle() const { return db_; }

    // Makes sure reads can run: connects when the file has appeared since
    // the open (or since a fork), sees whether another process made the
    // schema of an empty database, and outside a transaction (kReadOrWrite)
    // keeps or begins the read that stands between calls. *usable is false
    // while there is nothing to read.
    LONG Ready(bool inTransaction, bool* usable);
    // Makes the connection fit for a change: connected anew when it was
    // opened read-only, the file and its directories made when missing,
    // the store put in WAL mode. The held read must have ended.
    LONG ReadyToChange();
    // The store in WAL mode, put there by its first change.
    LONG EnsureWal();

    // Tells the schema: ours (SchemaReady), none yet (an empty database),
    // or something this code must not touch (ERROR_BADDB, with *reason).
    LONG CheckSchema(std::string* reason);
    // Makes the tables with the stored root keys and the counter, inside
    // the change that the caller began.
    LONG CreateSchema();
    bool SchemaReady() const { return schemaReady_; }
    // The schema made by a change that was rolled back is gone again.
    void ForgetSchema() { schemaReady_ = false; }

    // Whether the read that stands between the layer's calls still stands
    // for this call (see Database::ReadStands).
    bool ReadStands();
    // The read that stands, by its number (from 1, never given twice in a
    // process); 0 when none does. Costs no look at the store.
    uint64_t HeldRead() const { return heldRead_ ? heldReads_ : 0; }
    void EndHeldRead();

    // StoreWritable for the store, kept for kWritableKeptMs.
    int Writable();

    // After a commit: copies the log back into the file as far as no
    // reader needs it, and tells when readers keep it past kHeldLogBytes.
    void CopyLogBack();
    const std::string& HeldLogNote() const { return heldLogNote_; }

    // The cached statement in slot which of count, prepared from sql the
    // first time it is asked for; a prepare that fails gives the status
    // of its failure, as a step does.
    LONG Prepared(size_t which, size_t count, const char* sql, sqlite3_stmt** stmt);
    // Binds s by bind(s), gives each row to row(s) until that returns
    // false, and resets s, which ends its read unless a transaction
    // stands. ERROR_SUCCESS, or what Fail made of the failure.
    template <typename Bind, typename Row>
    LONG Step(sqlite3_stmt* s, Bind bind, Row row);
    // A statement of its own, prepared and finalized here: each row goes
    // to row(statement) until that returns false.
    template <typename Row>
    LONG Query(const char* sql, Row row);
    LONG Exec(const char* sql);
    // The one place that turns an SQLite failure into a Win32 status and
    // the words of LastError.
    LONG Fail(int rc);

    const std::string& LastError() const { return lastError_; }
    void SetError(const std::string& words) { lastError_ = words; }

private:
    LONG Connect(bool create, std::string* reason);
    LONG Setting(const char* sql, std::string* reason);
    LONG VerifySchemaText(std::string* reason);
    LONG SchemaUnreadable(LONG status, std::string* reason);
    LONG HoldRead();
    bool IndexHeader(unsigned char* header);
    void EmptyLog();
    void Forget();

    std::string path_;
    OpenMode mode_ = OpenMode::kRead;
    bool open_ = false;
    sqlite3* db_ = nullptr;
    bool schemaReady_ = false;    // the tables exist
    bool walReady_ = false;       // this connection found or put the store in WAL mode
    bool isWal_ = false;          // the store was in WAL mode when this connection looked
    bool heldRead_ = false;       // a read stands between the layer's calls
    uint64_t checkedCall_ = ~(uint64_t)0;  // the call in which the held read was last looked at
    const volatile unsigned char* index_ = nullptr;  // the log index's header, mapped, to tell a commit
                                                     // of another process
    unsigned char heldHeader_[kIndexHeaderSize] = {};  // the index's header when the held read began
    uint64_t heldReads_ = 0;      // the held read's number
    static uint64_t readsBegun_;  // held reads begun by every Connection
    int writable_ = 0;            // Writable's answer
    int64_t writableAtMs_ = -1;   // and when it was found, -1 for never
    std::vector<sqlite3_stmt*> statements_;
    std::string lastError_;
    std::string heldLogNote_;     // HeldLogNote
};

template <typename Bind, typename Row>
LONG Connection::Step(sqlite3_stmt* s, Bind bind, Row row)
{
    bind(s);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW && row(s)) {
    }
    LONG status = StepWent(rc) ? ERROR_SUCCESS : Fail(rc);
    sqlite3_reset(s);
    return status;
}

template <typename Row>
LONG Connection::Query(const char* sql, Row row)
{
    int rc = RunOnce(db_, sql, row);
    return StepWent(rc) ? ERROR_SUCCESS : Fail(rc);
}

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_STORECONNECTION_H */
