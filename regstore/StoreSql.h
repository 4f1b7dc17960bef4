/*
 * How the store's files run SQL: binding and reading columns, and the
 * runners through which every statement goes, so that each call site is
 * one line and every failure becomes a status in Database::Fail, the one
 * place that turns an SQLite code into a Win32 status and a message.
 */
#ifndef TAVRIN_REGSTORE_STORESQL_H
#define TAVRIN_REGSTORE_STORESQL_H

#include "SqliteStore.h"
#include "lib/base/Visibility.h"

#include <sqlite3.h>
#include <string.h>

#include <string>
#include <string_view>

namespace regdb TAVRIN_HIDDEN {

// The statements a Database keeps prepared, one each (kSql in
// SqliteStore.cpp holds their text).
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
    kSubKeysAheadAll,  // the same, each row with a sub-key and its value read along
    kSubKeysAheadAfter,
    kValuesAfter,
    kStmtCount,
};

// The Win32 status of an SQLite result code, as Database::Fail gives it
// for a failure of the store's own connection.
LONG StatusOfResult(int rc);

inline bool ColumnIs(sqlite3_stmt* s, int column, const char* text)
{
    const unsigned char* got = sqlite3_column_text(s, column);
    return got && strcmp((const char*)got, text) == 0;
}

inline void BindText(sqlite3_stmt* s, int index, std::string_view text)
{
    sqlite3_bind_text(s, index, text.data() ? text.data() : "", (int)text.size(), SQLITE_TRANSIENT);
}

// Bind without a copy: only for bytes that outlive the statement's step.
// An import binds millions of names and data, each copy an allocation.
inline void BindTextInPlace(sqlite3_stmt* s, int index, std::string_view text)
{
    sqlite3_bind_text(s, index, text.data() ? text.data() : "", (int)text.size(), SQLITE_STATIC);
}

inline void BindBlobInPlace(sqlite3_stmt* s, int index, std::string_view data)
{
    sqlite3_bind_blob(s, index, data.data() ? data.data() : "", (int)data.size(), SQLITE_STATIC);
}

inline void ColumnBytes(sqlite3_stmt* s, int column, std::string* out)
{
    const void* p = sqlite3_column_blob(s, column);
    int n = sqlite3_column_bytes(s, column);
    out->assign(p ? (const char*)p : "", p ? (size_t)n : 0);
}

// Whether a statement's last step left it well: on a row or done.
inline bool StepWent(int rc)
{
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// Prepares sql on db, steps it while row(statement) asks for the next row
// and finalizes it; the SQLite code of the last prepare or step.
template <typename Row>
int RunOnce(sqlite3* db, const char* sql, Row row)
{
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(s)) == SQLITE_ROW && row(s)) {
        }
    sqlite3_finalize(s);
    return rc;
}

// The cached statement which: bind(statement) binds it, each row goes to
// row(statement) until that returns false, and the statement is reset
// before this returns, which ends its read unless the caller holds a
// transaction. ERROR_SUCCESS, or what Fail made of the failure.
template <typename Bind, typename Row>
LONG Database::Run(Stmt which, Bind bind, Row row)
{
    sqlite3_stmt* s = nullptr;
    LONG status = Prepared(which, &s);
    if (status)
        return status;
    bind(s);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW && row(s)) {
    }
    status = StepWent(rc) ? ERROR_SUCCESS : Fail(rc);
    sqlite3_reset(s);
    return status;
}

// A statement that gives no rows: a change.
template <typename Bind>
LONG Database::Run(Stmt which, Bind bind)
{
    return Run(which, bind, [](sqlite3_stmt*) { return false; });
}

// A statement of its own, prepared and finalized here: each row goes to
// row(statement) until that returns false.
template <typename Row>
LONG Database::Query(const char* sql, Row row)
{
    int rc = RunOnce(db_, sql, row);
    return StepWent(rc) ? ERROR_SUCCESS : Fail(rc);
}

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_STORESQL_H */
