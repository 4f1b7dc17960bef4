/*
 * The statements a Database keeps prepared, by name and text, and the
 * runner of one of them.
 */
#ifndef TAVRIN_REGSTORE_STORESTATEMENTS_H
#define TAVRIN_REGSTORE_STORESTATEMENTS_H

#include "SqliteStore.h"
#include "StoreConnection.h"
#include "lib/base/Visibility.h"

#include <sqlite3.h>

namespace regdb TAVRIN_HIDDEN {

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

// Their text, in the order of Stmt.
inline constexpr const char* kSql[] = {
    "SELECT id, name, name_folded FROM keys WHERE parent = ?1 AND name_folded = ?2",
    "INSERT INTO keys(parent, name_folded, name, id) VALUES(?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "DELETE FROM keys WHERE parent = ?1 AND name_folded = ?2",
    "WITH RECURSIVE tree(id) AS (VALUES(?1) UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
    " DELETE FROM vals WHERE key IN tree",
    "WITH RECURSIVE tree(id) AS (VALUES(?1) UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
    " DELETE FROM keys WHERE parent IN tree",
    "SELECT name, type, data FROM vals WHERE key = ?1 AND name_folded = ?2",
    // A value set again keeps its name and place; setting what it holds
    // already changes no row.
    "INSERT INTO vals(key, name_folded, ord, name, type, data)"
    " VALUES(?1, ?2, (SELECT coalesce(max(ord), 0) + 1 FROM vals WHERE key = ?1), ?3, ?4, ?5)"
    " ON CONFLICT(key, name_folded) DO UPDATE SET type = excluded.type, data = excluded.data"
    " WHERE type IS NOT excluded.type OR data IS NOT excluded.data",
    // The same with the place of a new value given: no look at the others.
    "INSERT INTO vals(key, name_folded, ord, name, type, data) VALUES(?1, ?2, ?6, ?3, ?4, ?5)"
    " ON CONFLICT(key, name_folded) DO UPDATE SET type = excluded.type, data = excluded.data"
    " WHERE type IS NOT excluded.type OR data IS NOT excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND name_folded = ?2",
    "SELECT value FROM meta WHERE name = ?1",
    "UPDATE meta SET value = ?2 WHERE name = ?1",
    // A cursor's batch: the folded name is the name's fold, made for the
    // last row only, where the next batch seeks from.
    "SELECT id, name FROM keys WHERE parent = ?1 ORDER BY name_folded",
    "SELECT id, name FROM keys WHERE parent = ?1 AND name_folded > ?2 ORDER BY name_folded",
    // A batch read ahead: each sub-key's sub-key ?3 and, when ?4 is '', that
    // one's default value (whose name is ''). Not the sub-key's name: the
    // lookups it answers need only its id (see Database::FindKeyId), and a
    // column more is one more read for every CLSID of a walk through them.
    "SELECT c.id, c.name, i.id, v.type, v.data FROM keys c"
    " LEFT JOIN keys i ON i.parent = c.id AND i.name_folded = ?3"
    " LEFT JOIN vals v ON v.key = i.id AND v.name_folded = ?4 WHERE c.parent = ?1 ORDER BY c.name_folded",
    "SELECT c.id, c.name, i.id, v.type, v.data FROM keys c"
    " LEFT JOIN keys i ON i.parent = c.id AND i.name_folded = ?3"
    " LEFT JOIN vals v ON v.key = i.id AND v.name_folded = ?4 WHERE c.parent = ?1 AND c.name_folded > ?2"
    " ORDER BY c.name_folded",
    "SELECT name, type, data, ord FROM vals WHERE key = ?1 AND ord > ?2 ORDER BY ord",
};

// The cached statement which: bind(statement) binds it, each row goes to
// row(statement) until that returns false, and the statement is reset
// before this returns, which ends its read unless the caller holds a
// transaction. ERROR_SUCCESS, or what Connection::Fail made of the failure.
template <typename Bind, typename Row>
LONG Database::Run(Stmt which, Bind bind, Row row)
{
    static_assert(sizeof kSql / sizeof kSql[0] == kStmtCount, "one statement per Stmt");
    sqlite3_stmt* s = nullptr;
    LONG status = conn_->Prepared(which, kStmtCount, kSql[which], &s);
    return status ? status : conn_->Step(s, bind, row);
}

// A statement that gives no rows: a change.
template <typename Bind>
LONG Database::Run(Stmt which, Bind bind)
{
    return Run(which, bind, [](sqlite3_stmt*) { return false; });
}

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_STORESTATEMENTS_H */
