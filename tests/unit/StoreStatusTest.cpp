/*
 * The statuses of the store's own failures, straight on a Database: each
 * failure of SQLite reaches the caller as the status its code stands for,
 * whichever step of a statement it came from.
 */
#include <gtest/gtest.h>

#include "Platform.h"
#include "regstore/SqliteStore.h"
#include "support/TestFiles.h"

#include <sqlite3.h>

#include <string>

namespace {

// Replaces the text of one table in the schema of the store at path, as a
// damaged file or another program could leave it, and tells every
// connection that the schema changed. A failure names the caller's line.
void WreckSchemaAt(const char* file, int line, const std::string& path, const char* table, const char* sql)
{
    ::testing::ScopedTrace trace(file, line, "WreckSchema");
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    int version = -1;
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &s, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
    version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    std::string change = "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = '" + std::string(sql) +
                         "' WHERE name = '" + table + "'; PRAGMA schema_version=" + std::to_string(version + 1) +
                         "; PRAGMA writable_schema=OFF";
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, change.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    sqlite3_close(db);
}
#define WreckSchema(...) WreckSchemaAt(__FILE__, __LINE__, __VA_ARGS__)

// A schema that no longer parses makes every statement fail when it is
// prepared, or when its step prepares it again: either way the store is
// damaged, not failing to read.
TEST(StoreStatus, AStatementThatCannotBePreparedTellsADamagedStore)
{
    testsupport::TempDir dir("tavrin-status");
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = (dir.Path() / "registry.db").string();
    regdb::KeyEntry root;
    regdb::KeyId key = 0;
    {
        regdb::Database db;
        ASSERT_EQ(ERROR_SUCCESS, db.Open(path, regdb::OpenMode::kWrite, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, db.Begin());
        ASSERT_EQ(ERROR_SUCCESS, db.FindKey(regdb::kTopKey, "HKEY_CURRENT_USER", &root));
        ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(root.id, "Software", &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, db.SetValue(key, "Name", REG_SZ, "x", nullptr));
        ASSERT_EQ(ERROR_SUCCESS, db.Commit());
    }
    regdb::Database db;
    ASSERT_EQ(ERROR_SUCCESS, db.Open(path, regdb::OpenMode::kRead, nullptr));
    WreckSchema(path, "vals", "CREATE TABLE vals(");

    regdb::KeyEntry entry;
    regdb::ValueEntry value;
    bool any = false;
    struct Call {
        const char* what;
        LONG status;
    };
    const Call calls[] = {
        {"FindKey", db.FindKey(root.id, "Software", &entry)},
        {"GetValue", db.GetValue(key, "Name", &value)},
        {"HasSubKeys", db.HasSubKeys(key, &any)},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        EXPECT_EQ(ERROR_BADDB, call.status);
    }
    EXPECT_EQ(0u, db.LastError().find("damaged: ")) << db.LastError();
}

}  // namespace
