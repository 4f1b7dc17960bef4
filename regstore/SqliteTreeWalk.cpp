/*
 * A walk through a whole branch of the store in the order an export writes
 * it (see TreeWalk in SqliteStore.h). A walk of one read per key spends
 * most of its time seeking: a million ProgIDs are four million keys. This
 * one reads both tables mostly front to back instead: one statement per
 * depth runs through the keys in the order of their primary key, and
 * finds a key's sub-keys by stepping on when they lie a few rows ahead, as
 * they do when keys were made in the order they are walked; one statement
 * runs through the values in the same way. A key whose rows would lie
 * among those a statement has stepped past has none, and costs no seek;
 * only when the rows lie elsewhere does it seek. Once a walk is past its first few thousand keys,
 * which keys have sub-keys or values at all is read in one pass over each
 * table, into a bit per key id, so that a key without either costs nothing.
 */
#include "SqliteStore.h"
#include "StoreConnection.h"
#include "StoreSql.h"

#include <sqlite3.h>

#include <algorithm>

namespace regdb {

namespace {

// Keys in their primary key's order from a parent on: the sub-keys of one
// key, then those of the next parents.
// The folded name orders them, and is not read: a walk gives a key's id
// and its name as created.
const char kKeysFrom[] = "SELECT parent, id, name FROM keys WHERE parent >= ?1 ORDER BY parent, name_folded";
// Values in their primary key's order from a key on; a key's own come by
// name and are put in creation order here.
const char kValuesFrom[] = "SELECT key, name, type, data, ord FROM vals WHERE key >= ?1 ORDER BY key, name_folded";
const char kParents[] = "SELECT parent FROM keys";
const char kValueKeys[] = "SELECT key FROM vals";

// Rows passed over, at most, to reach the next rows wanted before a seek
// is cheaper.
const int kMostStepped = 32;

// Keys given before the marks are read.
const size_t kKeysBeforeMarks = 4096;

// Bits for key ids below this at most (16 MiB for both sets); a store
// whose ids run higher is walked as if every key had sub-keys and values.
const KeyId kMostMarkedIds = KeyId(1) << 26;

}  // namespace

bool TreeWalk::IdSet::Has(KeyId id) const
{
    if (all)
        return true;
    if (id < 0 || (uint64_t)id / 64 >= words.size())
        return false;
    return (words[(size_t)id / 64] >> (id % 64)) & 1;
}

TreeWalk::TreeWalk(Database& db) : db_(db) {}

TreeWalk::~TreeWalk()
{
    for (Depth& d : depths_)
        sqlite3_finalize(d.stmt);
    sqlite3_finalize(values_);
}

LONG TreeWalk::Mark(const char* sql, IdSet* set)
{
    KeyId last = -1;
    return db_.conn_->Query(sql, [&](sqlite3_stmt* s) {
        KeyId id = sqlite3_column_int64(s, 0);
        if (id == last || set->all)
            return true;
        last = id;
        if (id < 0 || id >= kMostMarkedIds) {
            set->all = true;
            set->words.clear();
            set->words.shrink_to_fit();
            return true;
        }
        size_t word = (size_t)id / 64;
        if (word >= set->words.size())
            set->words.resize(std::max(word + 1, set->words.size() * 2), 0);
        set->words[word] |= uint64_t(1) << (id % 64);
        return true;
    });
}

LONG TreeWalk::Begin(KeyId top)
{
    open_.clear();
    haveKey_ = false;
    valuesReady_ = false;
    if (!db_.InTransaction())
        return ERROR_INVALID_PARAMETER;
    LONG status;
    if (!db_.Usable(&status, ERROR_SUCCESS))
        return status;
    return parents_.Has(top) ? Open(top) : ERROR_SUCCESS;
}

// Reads which keys have sub-keys and values, once the walk has gone far
// enough for that to cost less than looking at each key: a small branch
// of a large store is not worth two passes over it.
LONG TreeWalk::MarkWhenWorth()
{
    if (marked_ || ++keysGiven_ < kKeysBeforeMarks)
        return ERROR_SUCCESS;
    marked_ = true;
    parents_.all = valued_.all = false;
    LONG status = Mark(kParents, &parents_);
    return status ? status : Mark(kValueKeys, &valued_);
}

// Puts the statement of the next depth on the first sub-key of parent.
LONG TreeWalk::Open(KeyId parent)
{
    size_t depth = open_.size();
    if (depths_.size() <= depth)
        depths_.push_back(Depth());
    Depth& d = depths_[depth];
    if (!d.stmt) {
        int rc = sqlite3_prepare_v3(db_.conn_->Handle(), kKeysFrom, -1, SQLITE_PREPARE_PERSISTENT, &d.stmt, nullptr);
        if (rc != SQLITE_OK) {
            d.stmt = nullptr;
            return db_.conn_->Fail(rc);
        }
    }
    open_.push_back(parent);
    return Reach(d.stmt, &d.onRow, parent);
}

// Brings a statement in key order (its first column) to the first row of
// key: a few steps on when it is close ahead, else a seek.
LONG TreeWalk::Reach(sqlite3_stmt* s, bool* onRow, KeyId key)
{
    if (*onRow) {
        bool stepped = false;
        for (int i = 0; *onRow && sqlite3_column_int64(s, 0) < key; i++) {
            if (i == kMostStepped) {
                *onRow = false;
                break;
            }
            int rc = sqlite3_step(s);
            *onRow = rc == SQLITE_ROW;
            if (!*onRow && rc != SQLITE_DONE)
                return db_.conn_->Fail(rc);
            stepped = true;
        }
        // Stepped from below key to past it: the rows run in key order,
        // so key has none, and the statement stays where later keys are.
        if (*onRow && (sqlite3_column_int64(s, 0) == key || stepped))
            return ERROR_SUCCESS;
    }
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, key);
    int rc = sqlite3_step(s);
    *onRow = rc == SQLITE_ROW;
    return *onRow || rc == SQLITE_DONE ? ERROR_SUCCESS : db_.conn_->Fail(rc);
}

LONG TreeWalk::NextKey(KeyEntry* entry, size_t* depth)
{
    LONG status = ERROR_SUCCESS;
    // Before the marks, the values statement was brought to the key given
    // last and has passed every row from there to the one it stands on.
    bool valuesPassed = valued_.all && haveKey_ && valuesReady_ && valuesOnRow_;
    KeyId keyBefore = key_;
    if (haveKey_ && parents_.Has(key_))
        status = Open(key_);
    haveKey_ = false;
    valuesReady_ = false;
    if (status)
        return status;
    while (!open_.empty()) {
        Depth& d = depths_[open_.size() - 1];
        if (!d.onRow || sqlite3_column_int64(d.stmt, 0) != open_.back()) {
            open_.pop_back();
            continue;
        }
        entry->id = sqlite3_column_int64(d.stmt, 1);
        ColumnBytes(d.stmt, 2, &entry->name);
        *depth = open_.size();
        int rc = sqlite3_step(d.stmt);
        d.onRow = rc == SQLITE_ROW;
        if (!d.onRow && rc != SQLITE_DONE)
            return db_.conn_->Fail(rc);
        key_ = entry->id;
        haveKey_ = true;
        // A key that lies among the rows passed has no values: it needs no
        // seek to tell.
        if (valuesPassed && keyBefore < key_ && key_ < sqlite3_column_int64(values_, 0)) {
            valuesReady_ = true;
            given_ = 0;
            heldCount_ = 0;
            ordered_.reset();
        }
        return MarkWhenWorth();
    }
    return ERROR_NO_MORE_ITEMS;
}

// Reads the values of the key given last: in hand when they are few, else
// through a cursor in creation order.
LONG TreeWalk::LoadValues()
{
    valuesReady_ = true;
    given_ = 0;
    heldCount_ = 0;
    ordered_.reset();
    if (!valued_.Has(key_))
        return ERROR_SUCCESS;
    if (!values_) {
        int rc = sqlite3_prepare_v3(db_.conn_->Handle(), kValuesFrom, -1, SQLITE_PREPARE_PERSISTENT, &values_, nullptr);
        if (rc != SQLITE_OK) {
            values_ = nullptr;
            return db_.conn_->Fail(rc);
        }
    }
    LONG status = Reach(values_, &valuesOnRow_, key_);
    if (status)
        return status;
    size_t bytes = 0;
    while (valuesOnRow_ && sqlite3_column_int64(values_, 0) == key_) {
        if (heldCount_ == kCursorBatchRows || bytes >= kCursorBatchBytes) {
            heldCount_ = 0;
            ordered_.reset(new Cursor(db_, key_, Cursor::Kind::kValues));
            return ERROR_SUCCESS;
        }
        // The rows of earlier keys keep their strings' room: a value is
        // then read without an allocation.
        if (heldCount_ == held_.size())
            held_.emplace_back();
        ValueEntry& v = held_[heldCount_++];
        ColumnBytes(values_, 1, &v.name);
        v.type = (DWORD)sqlite3_column_int64(values_, 2);
        ColumnBytes(values_, 3, &v.data);
        v.ord = sqlite3_column_int64(values_, 4);
        bytes += v.name.size() + v.data.size();
        int rc = sqlite3_step(values_);
        valuesOnRow_ = rc == SQLITE_ROW;
        if (!valuesOnRow_ && rc != SQLITE_DONE)
            return db_.conn_->Fail(rc);
    }
    if (heldCount_ > 1)
        std::sort(held_.begin(), held_.begin() + (ptrdiff_t)heldCount_,
                  [](const ValueEntry& a, const ValueEntry& b) { return a.ord < b.ord; });
    return ERROR_SUCCESS;
}

LONG TreeWalk::NextValue(const ValueEntry** value)
{
    *value = nullptr;
    if (!haveKey_)
        return ERROR_NO_MORE_ITEMS;
    if (!valuesReady_) {
        LONG status = LoadValues();
        if (status)
            return status;
    }
    if (ordered_)
        return ordered_->NextValue(value);
    if (given_ == heldCount_)
        return ERROR_NO_MORE_ITEMS;
    *value = &held_[given_++];
    return ERROR_SUCCESS;
}


}  // namespace regdb
