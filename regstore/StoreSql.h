/*
 * How the store's files run SQL: binding and reading columns, and the
 * steps of a statement that the runners (Connection::Step and Query)
 * are made of, so that each call site is one line and every failure
 * becomes a status in Connection::Fail.
 */
#ifndef TAVRIN_REGSTORE_STORESQL_H
#define TAVRIN_REGSTORE_STORESQL_H

#include "lib/base/Visibility.h"
#include "lib/base/WinApi.h"

#include <sqlite3.h>
#include <string.h>

#include <string>
#include <string_view>

namespace regdb TAVRIN_HIDDEN {

// The Win32 status of an SQLite result code, as FailureOf gives it for a
// failure of the store's own connection.
LONG StatusOfResult(int rc);

// The status of the failure rc of a statement on db, the connection to
// the store at path (db null: of its open), with *words saying what
// failed, in words that follow "path: " in a message (for ERROR_BADDB
// the whole reason, "damaged: ..." when SQLite found it). Takes what the
// guarding VFS kept of a side file it refused or failed to open.
LONG FailureOf(sqlite3* db, int rc, const std::string& path, std::string* words);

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

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_STORESQL_H */
