/*
 * The floor for the tool's reads of the store: the same reads with SQLite
 * alone, no registry layer, each a single query where the layer makes
 * many calls. The benchmark runs it beside the tool and prints the ratio.
 *
 *   bare_walk STORE list          the ProgIDs of the classes root, one a
 *                                 line, as tavrin -l prints them
 *   bare_walk STORE find NAME     the first ProgID NAME.x in the walk of
 *                                 the classes root, its CLSID and that
 *                                 CLSID's server, as tavrin -f finds them
 *   bare_walk STORE servers NAME  every CLSID's InprocServer32 path, in
 *                                 the walk of CLSID, compared by file base
 *                                 name with NAME, as the tool's fallback
 *                                 looks when no ProgID leads to NAME
 */
#include <sqlite3.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

namespace {

sqlite3* g_db = nullptr;

sqlite3_stmt* Prepare(const char* sql)
{
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(g_db, sql, -1, &s, nullptr) != SQLITE_OK) {
        fprintf(stderr, "bare_walk: %s\n", sqlite3_errmsg(g_db));
        return nullptr;
    }
    return s;
}

// The id of the key at the folded names below parent, or -1.
long long KeyAt(long long parent, std::initializer_list<const char*> folded)
{
    sqlite3_stmt* s = Prepare("SELECT id FROM keys WHERE parent = ?1 AND name_folded = ?2");
    for (const char* name : folded) {
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, parent);
        sqlite3_bind_text(s, 2, name, -1, SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_ROW) {
            parent = -1;
            break;
        }
        parent = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return parent;
}

std::string DefaultValue(long long key)
{
    sqlite3_stmt* s = Prepare("SELECT data FROM vals WHERE key = ?1 AND name_folded = ''");
    sqlite3_bind_int64(s, 1, key);
    std::string text;
    if (sqlite3_step(s) == SQLITE_ROW)
        text.assign((const char*)sqlite3_column_blob(s, 0), (size_t)sqlite3_column_bytes(s, 0));
    sqlite3_finalize(s);
    return text.c_str();
}

bool IsProgId(const char* name, int n)
{
    const char* dot = (const char*)memchr(name, '.', (size_t)n);
    return dot && dot != name && !memchr(dot + 1, '.', (size_t)(name + n - dot - 1));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || sqlite3_open_v2(argv[1], &g_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        fprintf(stderr, "usage: bare_walk STORE list|find NAME|servers NAME\n");
        return 2;
    }
    const std::string mode = argv[2];
    const char* object = argc > 3 ? argv[3] : "";
    size_t length = strlen(object);
    long long classes = KeyAt(0, {"HKEY_LOCAL_MACHINE", "SOFTWARE", "CLASSES"});
    if (mode == "servers") {
        long long clsid = KeyAt(classes, {"CLSID"});
        // Each CLSID's server in one join, in the walk's order.
        sqlite3_stmt* s = Prepare(
            "SELECT v.data FROM keys c JOIN keys i ON i.parent = c.id AND i.name_folded = 'INPROCSERVER32'"
            " JOIN vals v ON v.key = i.id AND v.name_folded = '' WHERE c.parent = ?1 ORDER BY c.name_folded");
        sqlite3_bind_int64(s, 1, clsid);
        while (sqlite3_step(s) == SQLITE_ROW) {
            const char* path = (const char*)sqlite3_column_blob(s, 0);
            int n = sqlite3_column_bytes(s, 0);
            const char* base = path;
            for (int i = 0; i < n; i++)
                if (path[i] == '/' || path[i] == '\\')
                    base = path + i + 1;
            if (strncasecmp(base, object, length) == 0 && base[length] == '.') {
                printf("%.*s\n", n, path);
                break;
            }
        }
        sqlite3_finalize(s);
        return 0;
    }
    sqlite3_stmt* s = Prepare("SELECT name, id FROM keys WHERE parent = ?1 ORDER BY name_folded");
    sqlite3_bind_int64(s, 1, classes);
    while (sqlite3_step(s) == SQLITE_ROW) {
        const char* name = (const char*)sqlite3_column_text(s, 0);
        int n = sqlite3_column_bytes(s, 0);
        if (!IsProgId(name, n))
            continue;
        if (mode == "list") {
            fwrite(name, 1, (size_t)n, stdout);
            fputc('\n', stdout);
            continue;
        }
        if ((size_t)n > length && strncasecmp(name, object, length) == 0 && name[length] == '.') {
            std::string clsid = DefaultValue(KeyAt(sqlite3_column_int64(s, 1), {"CLSID"}));
            std::string folded = clsid;
            for (char& c : folded)
                c = (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
            std::string server = DefaultValue(KeyAt(classes, {"CLSID", folded.c_str(), "INPROCSERVER32"}));
            printf("%s %s %s\n", name, server.c_str(), clsid.c_str());
            break;
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(g_db);
    return 0;
}
