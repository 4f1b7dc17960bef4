/*
 * regstore/: the registry store of the Linux build, one SQLite database,
 * with its cursors and tree walk, the rules for the store's file and its
 * side files. It may include the platform header (for the Win32 types and
 * statuses), lib/regkeys/, lib/text/ and SQLite, nothing else of the
 * project; SqliteStore.h is its public header, the rest its own.
 *
 * The cursors through a key's sub-keys or values, read a batch at a time;
 * see Cursor in SqliteStore.h.
 */
#include "SqliteStore.h"

#include "lib/text/AsciiFold.h"
#include "StoreSql.h"

#include <sqlite3.h>
#include <stdint.h>

#include <algorithm>

namespace regdb {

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

}  // namespace regdb
