/*
 * The store's data: the transactions and the statements on keys and
 * values, over the connection of StoreConnection.cpp; see SqliteStore.h
 * for the schema and the contract. The file rules are StoreFile.cpp's,
 * the cursors and walks StoreCursor.cpp's and SqliteTreeWalk.cpp's.
 */
#include "SqliteStore.h"

#include "lib/regkeys/RootKeys.h"
#include "lib/text/AsciiFold.h"
#include "StoreConnection.h"
#include "StoreFile.h"
#include "StoreStatements.h"
#include "StoreWait.h"

#include <sqlite3.h>

#include <functional>
#include <string>

namespace regdb {

namespace {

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

bool IsRootId(KeyId id)
{
    return id > kTopKey && id < FirstFreeKeyId();
}

}  // namespace

// ---------------------------------------------------------------- Database

Database::Database() : conn_(new Connection) {}

Database::~Database()
{
    Close();
}

void Database::Close()
{
    SuspendCursors();
    conn_->Close();
    EndTransactionState();
}

void Database::LetGo()
{
    SuspendCursors();
    conn_->LetGo();
    EndTransactionState();
}

void Database::ForgetAfterFork()
{
    // What the parent read ahead is no read of the child's.
    SuspendCursors();
    conn_->ForgetAfterFork();
    EndTransactionState();
}

LONG Database::Open(const std::string& path, OpenMode mode, std::string* reason)
{
    Close();
    return conn_->Open(path, mode, reason);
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

const std::string& Database::Path() const
{
    return conn_->Path();
}

bool Database::IsOpen() const
{
    return conn_->IsOpen();
}

bool Database::Exists() const
{
    return conn_->Handle() != nullptr;
}

bool Database::IsStore() const
{
    return conn_->SchemaReady();
}

int64_t Database::ModifiedTimeNs() const
{
    return FileModifiedTimeNs(conn_->Path());
}

const std::string& Database::HeldLogNote() const
{
    return conn_->HeldLogNote();
}

const std::string& Database::LastError() const
{
    return conn_->LastError();
}

void Database::NewCall()
{
    BeginCall();
}

int64_t Database::WaitLeftMs()
{
    return regdb::WaitLeftMs();
}

bool Database::ReadStands()
{
    return conn_->ReadStands();
}

uint64_t Database::StandingRead()
{
    return conn_->ReadStands() ? conn_->HeldRead() : 0;
}

int Database::Writable()
{
    return conn_->Writable();
}

uint64_t Database::CallRead() const
{
    return inTransaction_ ? 0 : conn_->HeldRead();
}

LONG Database::Ready(bool* usable)
{
    return conn_->Ready(inTransaction_, usable);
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

void Database::SuspendCursors()
{
    for (Cursor* c : cursors_)
        c->Release();
}

// ---------------------------------------------------------------- transactions

LONG Database::Begin()
{
    if (!conn_->IsOpen())
        return ERROR_INVALID_HANDLE;
    if (inTransaction_)
        return ERROR_INVALID_PARAMETER;
    if (conn_->Mode() == OpenMode::kRead || !StoreWritable(conn_->Path())) {
        conn_->SetError("this user may not change the store");
        return ERROR_ACCESS_DENIED;
    }
    SuspendCursors();
    conn_->EndHeldRead();
    LONG status = conn_->ReadyToChange();
    if (!status)
        status = conn_->Exec("BEGIN IMMEDIATE");
    if (status)
        return status;
    inTransaction_ = true;
    writeTransaction_ = true;
    schemaMadeHere_ = false;
    // Another process may have made the schema since this one looked.
    std::string reason;
    status = conn_->CheckSchema(&reason);
    if (!status && !conn_->SchemaReady()) {
        status = conn_->CreateSchema();
        schemaMadeHere_ = !status;
    }
    if (!status && conn_->Mode() == OpenMode::kBulkWrite)
        status = DeferOrderIndex();
    if (status) {
        if (conn_->LastError().empty() || !reason.empty())
            conn_->SetError(reason);
        Rollback();
        return status;
    }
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
    LONG status = conn_->Query("SELECT EXISTS(SELECT 1 FROM vals)", [&](sqlite3_stmt* s) {
        empty = sqlite3_column_int(s, 0) == 0;
        return false;
    });
    if (!status && empty)
        status = conn_->Exec("DROP INDEX vals_order");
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
    conn_->EndHeldRead();
    if (!conn_->Handle()) {
        inTransaction_ = true;  // nothing to hold: a missing store
        return ERROR_SUCCESS;
    }
    status = conn_->Exec("BEGIN");
    if (status)
        return status;
    // BEGIN alone takes nothing; the first read takes the shared lock.
    status = conn_->Exec("SELECT count(*) FROM sqlite_master");
    if (status) {
        sqlite3_exec(conn_->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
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
    if (!conn_->Handle() || (!writeTransaction_ && sqlite3_get_autocommit(conn_->Handle()))) {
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
        status = conn_->Exec(kValueOrderIndex);
    // Readers kept the store past the busy timeout (or the disk failed):
    // the change is dropped whole.
    if (!status)
        status = conn_->Exec("COMMIT");
    if (status) {
        Rollback();
        return status;
    }
    // The change is in the log; copied into the database file too, as far
    // as no reader still needs what the file held, so that the log does
    // not grow change by change (Close empties it). Never waits: a failure
    // leaves the change in the log, where every reader finds it.
    if (writeTransaction_)
        conn_->CopyLogBack();
    EndTransactionState();
    return ERROR_SUCCESS;
}

void Database::Rollback()
{
    sqlite3* db = conn_->Handle();
    if (db && inTransaction_ && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (schemaMadeHere_)
        conn_->ForgetSchema();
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
    uint64_t read = CallRead();
    if (read) {
        if (keyCache_.empty())
            keyCache_.resize(kKeyCacheSlots);
        size_t hash = std::hash<std::string>()(folded) ^ (size_t)parent * 0x9E3779B97F4A7C15ull;
        slot = &keyCache_[hash % kKeyCacheSlots];
        if (slot->read == read && slot->parent == parent && slot->entry.folded == folded) {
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
        slot->read = read;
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
    if (sqlite3_changes(conn_->Handle()) > 0) {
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
        if (changed && sqlite3_changes(conn_->Handle()) > 0)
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
        *changed = sqlite3_changes(conn_->Handle()) > 0;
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
    return sqlite3_changes(conn_->Handle()) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG Database::IntegrityCheck(std::string* text)
{
    text->clear();
    bool usable;
    LONG status = Ready(&usable);
    if (status)
        return status;
    if (!conn_->Handle())
        return ERROR_FILE_NOT_FOUND;
    return conn_->Query("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
        if (!text->empty())
            *text += '\n';
        const unsigned char* line = sqlite3_column_text(s, 0);
        *text += line ? (const char*)line : "";
        return true;
    });
}

}  // namespace regdb
