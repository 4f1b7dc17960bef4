/*
 * The cursors through a key's sub-keys or values, read a batch at a time;
 * see Cursor in SqliteStore.h.
 */
#include "SqliteStore.h"

#include "lib/text/AsciiFold.h"
#include "StoreStatements.h"

#include <sqlite3.h>
#include <stdint.h>
#include <string.h>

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
    if (db_.stepped_ == this)
        db_.stepped_ = nullptr;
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
    followId_ = 0;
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
    batchRead_ = db_.CallRead();
    batchAhead_ = kind_ == Kind::kSubKeys && followKnown_ && batchRead_ != 0;
    batchValues_ = batchAhead_ && followsDefault_;
    Database::Stmt which = kind_ == Kind::kValues ? Database::kValuesAfter
                           : batchAhead_          ? (started_ ? Database::kSubKeysAheadAfter : Database::kSubKeysAheadAll)
                           : started_             ? Database::kSubKeysAfter
                                                  : Database::kSubKeysAll;
    size_t rows = 0;
    size_t bytes = 0;
    auto bind = [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, key_);
        if (started_ && kind_ == Kind::kSubKeys)
            BindText(s, 2, lastFolded_);
        else if (which == Database::kValuesAfter)
            sqlite3_bind_int64(s, 2, started_ ? lastOrd_ : INT64_MIN);
        if (batchAhead_) {
            BindTextInPlace(s, 3, followKey_);
            // No value name equals NULL.
            if (batchValues_)
                BindTextInPlace(s, 4, "");
            else
                sqlite3_bind_null(s, 4);
        }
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
            if (batchAhead_) {
                if (ahead_.size() <= rows)
                    ahead_.resize(rows + 1);
                Ahead& a = ahead_[rows];
                // Every stored key's id is above the top key's, so a NULL
                // (no such sub-key), which reads as 0, needs no test of
                // its own: one call less for every CLSID of a walk.
                a.key.id = sqlite3_column_int64(s, 2);
                a.hasKey = a.key.id > kTopKey;
                a.hasValue = sqlite3_column_type(s, 3) != SQLITE_NULL;
                if (a.hasValue) {
                    a.value.name.clear();
                    a.value.type = (DWORD)sqlite3_column_int64(s, 3);
                    ColumnBytes(s, 4, &a.value.data);
                    a.value.ord = 0;  // as GetValue gives it
                    bytes += a.value.data.size();
                }
            }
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
    // Once the lookups below the rows are learned, the rest of the batch
    // is read again with them, rather than looked up row by row.
    bool readAgain = kind_ == Kind::kSubKeys && followKnown_ && batchRead_ != 0 &&
                     (!batchAhead_ || (followsDefault_ && !batchValues_));
    if (!Buffered() || readAgain) {
        LONG status = Fill();
        if (status)
            return status;
    }
    next_++;
    started_ = true;
    live_ = true;
    followId_ = 0;
    if (kind_ == Kind::kSubKeys)
        db_.stepped_ = this;
    return ERROR_SUCCESS;
}

// Whether the row given last can answer: it is in the batch, and the
// batch was read in the read that the Database reads in now.
bool Cursor::Answers() const
{
    return kind_ == Kind::kSubKeys && next_ > 0 && next_ <= count_ && batchRead_ != 0 &&
           batchRead_ == db_.CallRead();
}

int Cursor::AnswerKey(KeyId parent, const std::string& folded, KeyEntry* entry, bool named)
{
    if (!Answers())
        return -1;
    const KeyEntry& given = keys_[next_ - 1];
    if (parent == key_) {
        // Most names are stored as they fold (a CLSID's hex digits in
        // capitals): the bytes alone tell, without a fold of each.
        if (given.name.size() != folded.size() ||
            (memcmp(given.name.data(), folded.data(), folded.size()) != 0 &&
             !asciifold::EqualFolded(given.name, folded)))
            return -1;
        entry->id = given.id;
        if (named)
            entry->name = given.name;
        entry->folded = folded;
        return 1;
    }
    if (parent != given.id || !batchAhead_ || folded != followKey_)
        return -1;
    const Ahead& a = ahead_[next_ - 1];
    if (!a.hasKey)
        return 0;
    if (named)
        return -1;
    entry->id = a.key.id;
    entry->folded = followKey_;
    followId_ = a.key.id;
    return 1;
}

int Cursor::AnswerValue(KeyId key, const std::string& folded, ValueEntry* value)
{
    if (!Answers() || followId_ == 0 || key != followId_ || !folded.empty())
        return -1;
    if (!followsDefault_) {
        followsDefault_ = true;
        return -1;
    }
    if (!batchValues_)
        return -1;
    const Ahead& a = ahead_[next_ - 1];
    if (!a.hasValue)
        return 0;
    *value = a.value;
    return 1;
}

void Cursor::Learn(KeyId parent, const std::string& folded, KeyId id)
{
    if (!Answers() || parent != keys_[next_ - 1].id)
        return;
    if (!followKnown_) {
        followKnown_ = true;
        followKey_ = folded;
    }
    if (folded == followKey_)
        followId_ = id;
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
