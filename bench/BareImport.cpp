/*
 * The floor under tavrin-store import: the rows that importing the
 * benchmark's file makes, inserted straight through SQLite by the same
 * statements, in the same order, in one transaction, with the store's
 * settings (rollback journal, synchronous=FULL, the bulk page cache, the
 * order index of the values made at the end). No file is read or parsed
 * and no key is looked up.
 *
 * Usage: bare_import STORE COUNT (STORE must not exist yet)
 */
#include "BenchShape.h"

#include "BareSqlite.h"

#include <sqlite3.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

sqlite3* g_db;

void Exec(const char* sql)
{
    if (sqlite3_exec(g_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        bench::FailWith(g_db, sql);
}

sqlite3_stmt* Prepare(const char* sql)
{
    return bench::Prepare(g_db, sql);
}

void Done(sqlite3_stmt* s)
{
    if (sqlite3_step(s) != SQLITE_DONE)
        bench::FailWith(g_db, "bare_import");
    sqlite3_reset(s);
}

std::string Folded(const std::string& name)
{
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return folded;
}

sqlite3_stmt* g_key;
sqlite3_stmt* g_value;
sqlite3_int64 g_nextId = 6;  // after the five stored root keys
sqlite3_int64 g_nextOrd = 0;

sqlite3_int64 Key(sqlite3_int64 parent, const std::string& name)
{
    std::string folded = Folded(name);
    sqlite3_int64 id = g_nextId++;
    sqlite3_bind_int64(g_key, 1, parent);
    sqlite3_bind_text(g_key, 2, folded.data(), (int)folded.size(), SQLITE_STATIC);
    sqlite3_bind_text(g_key, 3, name.data(), (int)name.size(), SQLITE_STATIC);
    sqlite3_bind_int64(g_key, 4, id);
    Done(g_key);
    return id;
}

// A default value of REG_SZ, stored with its terminator.
void Value(sqlite3_int64 key, const std::string& text)
{
    std::string data = text + '\0';
    sqlite3_bind_int64(g_value, 1, key);
    sqlite3_bind_text(g_value, 2, "", 0, SQLITE_STATIC);
    sqlite3_bind_text(g_value, 3, "", 0, SQLITE_STATIC);
    sqlite3_bind_int64(g_value, 4, 1);
    sqlite3_bind_blob(g_value, 5, data.data(), (int)data.size(), SQLITE_STATIC);
    sqlite3_bind_int64(g_value, 6, ++g_nextOrd);
    Done(g_value);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: bare_import STORE COUNT\n");
        return 2;
    }
    long count = atol(argv[2]);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // as the store runs it
    if (sqlite3_open_v2(argv[1], &g_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        fprintf(stderr, "bare_import: cannot open %s\n", argv[1]);
        return 1;
    }
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA cache_size=-32768");
    Exec("BEGIN IMMEDIATE");
    Exec("CREATE TABLE keys(parent INTEGER NOT NULL, name_folded TEXT NOT NULL, name TEXT NOT NULL,"
         " id INTEGER NOT NULL, PRIMARY KEY(parent, name_folded)) WITHOUT ROWID");
    Exec("CREATE TABLE vals(key INTEGER NOT NULL, name_folded TEXT NOT NULL, ord INTEGER NOT NULL,"
         " name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, name_folded)) WITHOUT ROWID");
    Exec("CREATE TABLE meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID");
    Exec("INSERT INTO keys(parent, name_folded, name, id) VALUES(0,'HKEY_LOCAL_MACHINE','HKEY_LOCAL_MACHINE',1),"
         "(0,'HKEY_CURRENT_USER','HKEY_CURRENT_USER',2),(0,'HKEY_USERS','HKEY_USERS',3),"
         "(0,'HKEY_CURRENT_CONFIG','HKEY_CURRENT_CONFIG',4),(0,'HKEY_DYN_DATA','HKEY_DYN_DATA',5);"
         "INSERT INTO meta(name, value) VALUES('next_key_id', 6); PRAGMA user_version=1");
    g_key = Prepare("INSERT INTO keys(parent, name_folded, name, id) VALUES(?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING");
    g_value = Prepare("INSERT INTO vals(key, name_folded, ord, name, type, data) VALUES(?1, ?2, ?6, ?3, ?4, ?5)"
                      " ON CONFLICT(key, name_folded) DO UPDATE SET type = excluded.type, data = excluded.data"
                      " WHERE type IS NOT excluded.type OR data IS NOT excluded.data");

    sqlite3_int64 classes = Key(Key(1, "SOFTWARE"), "Classes");
    sqlite3_int64 clsids = Key(classes, "CLSID");
    for (long i = 0; i < count; i++)
        Value(Key(Key(clsids, bench::Clsid(i)), "InprocServer32"), bench::ServerPath(i));
    for (long i = 0; i < count; i++) {
        sqlite3_int64 progId = Key(classes, bench::ProgId(i));
        Value(progId, bench::Description(i));
        Value(Key(progId, "CLSID"), bench::Clsid(i));
    }

    Exec("CREATE INDEX vals_order ON vals(key, ord)");
    std::string counter = "UPDATE meta SET value = " + std::to_string(g_nextId) + " WHERE name = 'next_key_id'";
    Exec(counter.c_str());
    sqlite3_finalize(g_key);
    sqlite3_finalize(g_value);
    Exec("COMMIT");
    sqlite3_close(g_db);
    return 0;
}
