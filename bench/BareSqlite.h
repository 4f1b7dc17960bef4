/*
 * What the bare SQLite programs of the benchmark share: a statement
 * prepared or the program ended with SQLite's message.
 */
#ifndef TAVRIN_BENCH_BARESQLITE_H
#define TAVRIN_BENCH_BARESQLITE_H

#include <sqlite3.h>

#include <stdio.h>
#include <stdlib.h>

namespace bench {

inline void FailWith(sqlite3* db, const char* what)
{
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
}

inline sqlite3_stmt* Prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        FailWith(db, sql);
    return s;
}

}  // namespace bench

#endif  // TAVRIN_BENCH_BARESQLITE_H
