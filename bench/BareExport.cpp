/*
 * The floor under tavrin-store export: the reads of the export's walk
 * through a whole store, made straight through SQLite, with nothing
 * written. "walk" makes the export's own reads: a pass over each table
 * for the keys that have sub-keys and values, then the keys depth first
 * in enumeration order by one statement per depth, each key's values by
 * one more, both stepping on where the rows lie close ahead and seeking
 * elsewhere, every column that the export reads copied out as it does
 * (a key's folded name orders the keys and is not read). "scan" reads
 * both tables once front to back in their primary keys' order: the least
 * any reading of every row can cost.
 *
 * Usage: bare_export walk|scan STORE
 */
#include "BareSqlite.h"

#include <sqlite3.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

sqlite3* g_db;
size_t g_rows = 0;

sqlite3_stmt* Prepare(const char* sql)
{
    return bench::Prepare(g_db, sql);
}

bool Step(sqlite3_stmt* s)
{
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        bench::FailWith(g_db, "bare_export");
    return rc == SQLITE_ROW;
}

void Copy(sqlite3_stmt* s, int column, std::string* out)
{
    const void* p = sqlite3_column_blob(s, column);
    out->assign(p ? (const char*)p : "", p ? (size_t)sqlite3_column_bytes(s, column) : 0);
}

std::vector<bool> Marks(const char* sql)
{
    std::vector<bool> marks;
    sqlite3_stmt* s = Prepare(sql);
    while (Step(s)) {
        sqlite3_int64 id = sqlite3_column_int64(s, 0);
        if ((size_t)id >= marks.size())
            marks.resize((size_t)id * 2 + 1);
        marks[(size_t)id] = true;
    }
    sqlite3_finalize(s);
    return marks;
}

bool Has(const std::vector<bool>& marks, sqlite3_int64 id)
{
    return (size_t)id < marks.size() && marks[(size_t)id];
}

struct Cursor {
    sqlite3_stmt* stmt;
    bool onRow = false;
};

// To the first row of key: steps when it is close ahead, else a seek.
void Reach(Cursor& c, sqlite3_int64 key)
{
    for (int i = 0; c.onRow && sqlite3_column_int64(c.stmt, 0) < key && i < 32; i++)
        c.onRow = Step(c.stmt);
    if (c.onRow && sqlite3_column_int64(c.stmt, 0) == key)
        return;
    sqlite3_reset(c.stmt);
    sqlite3_bind_int64(c.stmt, 1, key);
    c.onRow = Step(c.stmt);
}

struct Value {
    std::string name, data;
    sqlite3_int64 type, ord;
};

void Walk()
{
    std::vector<bool> parents = Marks("SELECT parent FROM keys");
    std::vector<bool> valued = Marks("SELECT key FROM vals");
    std::vector<Cursor> depths;
    Cursor values{Prepare("SELECT key, name, type, data, ord FROM vals WHERE key >= ?1 ORDER BY key, name_folded")};
    std::vector<sqlite3_int64> open;  // the keys whose sub-keys are being read
    std::vector<Value> held;  // the first count are the key's; the others keep their room
    size_t count = 0;
    std::string name;
    auto descend = [&](sqlite3_int64 key) {
        open.push_back(key);
        if (open.size() > depths.size())
            depths.push_back(
                {Prepare("SELECT parent, id, name FROM keys WHERE parent >= ?1 ORDER BY parent, name_folded")});
        Reach(depths[open.size() - 1], key);
    };
    // The stored root keys, ids 1 to 5.
    for (sqlite3_int64 root = 1; root <= 5; root++) {
        if (Has(parents, root))
            descend(root);
        while (!open.empty()) {
            Cursor& c = depths[open.size() - 1];
            if (!c.onRow || sqlite3_column_int64(c.stmt, 0) != open.back()) {
                open.pop_back();
                continue;
            }
            sqlite3_int64 id = sqlite3_column_int64(c.stmt, 1);
            Copy(c.stmt, 2, &name);
            c.onRow = Step(c.stmt);
            g_rows++;
            if (Has(valued, id)) {
                Reach(values, id);
                count = 0;
                while (values.onRow && sqlite3_column_int64(values.stmt, 0) == id) {
                    if (count == held.size())
                        held.emplace_back();
                    Value& v = held[count++];
                    Copy(values.stmt, 1, &v.name);
                    v.type = sqlite3_column_int64(values.stmt, 2);
                    Copy(values.stmt, 3, &v.data);
                    v.ord = sqlite3_column_int64(values.stmt, 4);
                    values.onRow = Step(values.stmt);
                    g_rows++;
                }
                std::sort(held.begin(), held.begin() + (ptrdiff_t)count,
                          [](const Value& a, const Value& b) { return a.ord < b.ord; });
            }
            if (Has(parents, id))
                descend(id);
        }
    }
}

void Scan()
{
    std::string a, b, c;
    sqlite3_stmt* keys = Prepare("SELECT parent, id, name, name_folded FROM keys ORDER BY parent, name_folded");
    while (Step(keys)) {
        Copy(keys, 2, &a);
        Copy(keys, 3, &b);
        g_rows++;
    }
    sqlite3_stmt* vals = Prepare("SELECT key, name, type, data, ord FROM vals ORDER BY key, name_folded");
    while (Step(vals)) {
        Copy(vals, 1, &a);
        Copy(vals, 3, &c);
        g_rows++;
    }
    sqlite3_finalize(keys);
    sqlite3_finalize(vals);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (strcmp(argv[1], "walk") != 0 && strcmp(argv[1], "scan") != 0)) {
        fprintf(stderr, "usage: bare_export walk|scan STORE\n");
        return 2;
    }
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // as the store runs it
    if (sqlite3_open_v2(argv[2], &g_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        fprintf(stderr, "bare_export: cannot open %s\n", argv[2]);
        return 1;
    }
    sqlite3_exec(g_db, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (argv[1][0] == 'w')
        Walk();
    else
        Scan();
    printf("%zu rows\n", g_rows);
    sqlite3_exec(g_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return 0;
}
