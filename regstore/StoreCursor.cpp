/*
 * regstore/: the registry store of the Linux build, one SQLite database,
 * with its cursors and tree walk, the rules for the store's file and its
 * side files. It may include the platform header (for the Win32 types and
 * statuses), lib/regkeys/, lib/text/ and SQLite, nothing else of the
 * project; SqliteStore.h is its public header, the rest its own.
 *
 * The cursors through a key's sub-keys or values, read a batch at a time,
 * and the walk through a key's sub-keys with their values; see Cursor and
 * ChildWalk in SqliteStore.h.
 */
#include "SqliteStore.h"

#include "lib/text/AsciiFold.h"
#include "StoreSql.h"

#include <sqlite3.h>
#include <stdint.h>

#include <algorithm>

namespace regdb {

namespace {

// The sub-keys of a key, each with its values: both orders come from the
// primary key of keys and from vals_order, without a sort, so nothing of
// it is held but the row at hand.
const char kChildWalkSql[] =
    "SELECT k.id, k.name, k.name_folded, EXISTS(SELECT 1 FROM keys c WHERE c.parent = k.id),"
    " v.name, v.type, v.data, v.ord FROM keys k LEFT JOIN vals v ON v.key = k.id"
    " WHERE k.parent = ?1 ORDER BY k.name_folded, v.ord";

}  // namespace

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
    LONG status;
    if (!db_.Usable(&status, ERROR_NO_MORE_ITEMS))
        return status;
    Database::Stmt which = kind_ == Kind::kValues ? Database::kValuesAfter
                           : started_             ? Database::kSubKeysAfter
                                                  : Database::kSubKeysAll;
    size_t rows = 0;
    size_t bytes = 0;
    auto bind = [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, key_);
        if (which == Database::kSubKeysAfter)
            BindText(s, 2, lastFolded_);
        else if (which == Database::kValuesAfter)
            sqlite3_bind_int64(s, 2, started_ ? lastOrd_ : INT64_MIN);
    };
    auto row = [&](sqlite3_stmt* s) {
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
        return rows < kCursorBatchRows && bytes < kCursorBatchBytes;
    };
    status = db_.Run(which, bind, row);
    if (status)
        return status;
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
        LONG status;
        if (!db_.Usable(&status, ERROR_NO_MORE_ITEMS))
            return status;
        if (!db_.idleWalkStatements_.empty()) {
            stmt_ = db_.idleWalkStatements_.back();
            db_.idleWalkStatements_.pop_back();
        } else {
            int rc = sqlite3_prepare_v3(db_.db_, kChildWalkSql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_,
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
