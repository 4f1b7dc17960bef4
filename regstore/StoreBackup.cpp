/*
 * The store copied whole, out into a file of its own and back in from
 * one, through SQLite's online backup: a copy is of one moment of the
 * store however many processes change it meanwhile, and a copy put back
 * is one change to them. A plain copy of the file is sound only while no
 * process uses the store (see Database::Close).
 */
#include "SqliteStore.h"

#include "StoreConnection.h"
#include "StoreSql.h"

#include <sqlite3.h>

#include <string>

namespace regdb {

namespace {

// Copies every page of from into to in one step: one read of from, one
// write transaction of to. The SQLite code of the failure, SQLITE_OK when
// the copy is whole.
int CopyPages(sqlite3* to, sqlite3* from)
{
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup)
        return sqlite3_errcode(to);
    int rc = sqlite3_backup_step(backup, -1);
    int finished = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE)
        rc = finished;
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

LONG Database::BackupTo(const std::string& file)
{
    bool usable;
    LONG status = Ready(&usable);
    if (status)
        return status;
    if (!usable || inTransaction_) {
        conn_->SetError(usable ? "a transaction is open" : "no store yet, nothing to copy");
        return usable ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND;
    }
    SuspendCursors();
    conn_->EndHeldRead();
    // The copy is a file of its own, never the store: SQLite's own VFS,
    // and no journal, as the caller puts the file in place only once it
    // is whole.
    sqlite3* copy = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(copy, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = CopyPages(copy, conn_->Handle());
    // The pages say WAL mode, as the store's do; the copy is to be one
    // file alone, which a rollback journal's mode makes it.
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(copy, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        conn_->SetError(copy ? sqlite3_errmsg(copy) : sqlite3_errstr(rc));
        sqlite3_close(copy);
        LONG failed = StatusOfResult(rc);
        return failed ? failed : kErrorRegistryIoFailed;
    }
    if (sqlite3_close(copy) != SQLITE_OK) {
        conn_->SetError("the copy could not be closed");
        return kErrorRegistryIoFailed;
    }
    return ERROR_SUCCESS;
}

LONG Database::RestoreFrom(Database& source)
{
    if (conn_->Mode() != OpenMode::kWrite) {
        conn_->SetError("not opened for a restore");
        return ERROR_INVALID_PARAMETER;
    }
    if (!source.Exists() || !source.IsStore() || source.inTransaction_) {
        conn_->SetError("the source holds no registry store");
        return ERROR_INVALID_PARAMETER;
    }
    // A store missing or empty is made first, as any change makes it,
    // so that the copy goes into a store in WAL mode, which its readers
    // read while it is made.
    if (!Exists() || !IsStore()) {
        LONG status = Begin();
        if (!status)
            status = Commit();
        if (status)
            return status;
    }
    if (inTransaction_)
        return ERROR_INVALID_PARAMETER;
    SuspendCursors();
    conn_->EndHeldRead();
    LONG status = conn_->EnsureWal();
    if (status)
        return status;
    // A store in WAL mode keeps its page size: a copy of another cannot
    // go into it (a store of this tool has SQLite's default).
    int64_t pageSizes[2] = {0, 0};
    Connection* both[2] = {conn_.get(), source.conn_.get()};
    for (int i = 0; i < 2; i++) {
        status = both[i]->Query("PRAGMA page_size", [&](sqlite3_stmt* s) {
            pageSizes[i] = sqlite3_column_int64(s, 0);
            return false;
        });
        if (status) {
            conn_->SetError(both[i]->LastError());
            return status;
        }
    }
    if (pageSizes[0] != pageSizes[1]) {
        conn_->SetError("the copy's pages are of " + std::to_string(pageSizes[1]) + " bytes, the store's of " +
                        std::to_string(pageSizes[0]) + ", which a store in WAL mode keeps");
        return kErrorRegistryIoFailed;
    }
    // The copy's transaction is rolled back whole on a failure: the store
    // is as it was.
    int rc = CopyPages(conn_->Handle(), source.conn_->Handle());
    if (rc != SQLITE_OK)
        return conn_->Fail(rc);
    // The keys and the counter are the copy's now; nothing read before
    // stands.
    std::string reason;
    status = conn_->CheckSchema(&reason);
    if (status) {
        conn_->SetError(reason);
        return status;
    }
    conn_->CopyLogBack();
    return ERROR_SUCCESS;
}

}  // namespace regdb
