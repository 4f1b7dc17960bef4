/*
 * The orders the store keeps, read through its cursors: sub-keys by
 * their folded names, values by creation, also for values placed by the
 * caller and for a bulk change; straight on a Database, each test with its
 * own store file.
 */
#include <gtest/gtest.h>

#include "Platform.h"
#include "regstore/SqliteStore.h"
#include "support/TestFiles.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class StoreOrderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testsupport::MakeTempDir("tavrin-order");
        ASSERT_FALSE(dir_.empty());
        path_ = (dir_ / "registry.db").string();
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Makes the key at names below HKEY_CURRENT_USER, inside a change; a
    // failure names the caller's line.
    regdb::KeyId MakeAt(const char* file, int line, regdb::Database& db, const std::vector<std::string>& names)
    {
        ::testing::ScopedTrace trace(file, line, "Make");
        regdb::KeyEntry root;
        EXPECT_EQ(ERROR_SUCCESS, db.FindKey(regdb::kTopKey, "HKEY_CURRENT_USER", &root));
        regdb::KeyId id = root.id;
        for (const std::string& name : names)
            EXPECT_EQ(ERROR_SUCCESS, db.CreateKey(id, name, &id, nullptr));
        return id;
    }

    // Every sub-key of parent in the store's order, one line each, "name"
    // then "+" when it has sub-keys, then " value=data" per value in the
    // store's order; with values false only the names.
    std::string Walk(regdb::Database& db, regdb::KeyId parent, bool values, LONG* end)
    {
        regdb::Cursor keys(db, parent, regdb::Cursor::Kind::kSubKeys);
        regdb::KeyEntry entry;
        regdb::ValueEntry value;
        std::string text;
        LONG status;
        while ((status = keys.NextKey(&entry)) == ERROR_SUCCESS) {
            bool hasSubKeys = false;
            status = db.HasSubKeys(entry.id, &hasSubKeys);
            if (status)
                break;
            text += entry.name + (hasSubKeys ? "+" : "");
            regdb::Cursor valueCursor(db, entry.id, regdb::Cursor::Kind::kValues);
            while (values && (status = valueCursor.NextValue(&value)) == ERROR_SUCCESS)
                text += " " + value.name + "=" + value.data;
            if (values && status != ERROR_NO_MORE_ITEMS)
                break;
            text += "\n";
        }
        *end = status;
        return text;
    }

    fs::path dir_;
    std::string path_;
};
#define Make(...) MakeAt(__FILE__, __LINE__, __VA_ARGS__)

TEST_F(StoreOrderTest, GivesEachSubKeyWithItsValuesInOrder)
{
    regdb::Database db;
    ASSERT_EQ(ERROR_SUCCESS, db.Open(path_, regdb::OpenMode::kWrite, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, db.Begin());
    regdb::KeyId app = Make(db, {"App"});
    // Made out of order, and a value set again: the names' order and the
    // values' creation order.
    regdb::KeyId many = Make(db, {"App", "many"});
    for (const char* name : {"z", "a", "m"})
        ASSERT_EQ(ERROR_SUCCESS, db.SetValue(many, name, REG_SZ, std::string("v") + name, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, db.SetValue(many, "a", REG_SZ, "again", nullptr));
    Make(db, {"App", "Empty"});
    regdb::KeyId deepParent = Make(db, {"App", "Deep"});
    regdb::KeyId deep = Make(db, {"App", "Deep", "Below"});
    ASSERT_EQ(ERROR_SUCCESS, db.SetValue(deep, "", REG_SZ, "below", nullptr));
    regdb::KeyId one = Make(db, {"App", "One"});
    ASSERT_EQ(ERROR_SUCCESS, db.SetValue(one, "", REG_SZ, "1", nullptr));
    regdb::KeyId leaf = Make(db, {"Leaf"});
    ASSERT_EQ(ERROR_SUCCESS, db.Commit());

    ASSERT_EQ(ERROR_SUCCESS, db.BeginRead());
    struct Row {
        const char* name;
        regdb::KeyId parent;
        bool values;
        const char* expected;
    };
    const Row rows[] = {
        {"with values", app, true, "Deep+\nEmpty\nmany z=vz a=again m=vm\nOne =1\n"},
        // Values not taken are passed over, never given as keys.
        {"names only", app, false, "Deep+\nEmpty\nmany\nOne\n"},
        {"one level down", deepParent, true, "Below =below\n"},
        {"a key without sub-keys", leaf, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LONG end = 0;
        EXPECT_EQ(row.expected, Walk(db, row.parent, row.values, &end));
        EXPECT_EQ(ERROR_NO_MORE_ITEMS, end);
    }
    db.Rollback();
}

// A new value placed by the caller comes after the others; one set again
// keeps its place.
TEST_F(StoreOrderTest, AValuePlacedByTheCallerKeepsTheCreationOrder)
{
    regdb::Database db;
    ASSERT_EQ(ERROR_SUCCESS, db.Open(path_, regdb::OpenMode::kWrite, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, db.Begin());
    regdb::KeyId app = Make(db, {"App"});
    regdb::KeyId key = Make(db, {"App", "K"});
    bool changed = false;
    EXPECT_EQ(ERROR_SUCCESS, db.SetValueAt(key, "b", REG_SZ, "1", 1, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(ERROR_SUCCESS, db.SetValueAt(key, "a", REG_SZ, "2", 2, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, db.SetValueAt(key, "B", REG_SZ, "3", 5, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(ERROR_SUCCESS, db.SetValueAt(key, "b", REG_SZ, "3", 6, &changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(ERROR_SUCCESS, db.SetValueAt(key, "c", REG_SZ, "4", 7, nullptr));
    // After placed ones, a value the store places goes last too.
    EXPECT_EQ(ERROR_SUCCESS, db.SetValue(key, "d", REG_SZ, "5", nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, db.SetValueAt(key, "e", REG_SZ, "6", 0, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, db.Commit());

    ASSERT_EQ(ERROR_SUCCESS, db.BeginRead());
    LONG end = 0;
    EXPECT_EQ("K b=3 a=2 c=4 d=5\n", Walk(db, app, true, &end));
    db.Rollback();
}

bool HasOrderIndex(const std::string& path)
{
    sqlite3* db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'vals_order'",
                               -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            found = sqlite3_column_int(s, 0) == 1;
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return found;
}

// A bulk change into a store without values builds their order index at
// its commit: whichever way the change ends, the store has the index and
// gives values in creation order.
TEST_F(StoreOrderTest, ABulkChangeLeavesTheOrderIndexHoweverItEnds)
{
    struct Row {
        const char* name;
        bool seedValue;  // the store holds a value before the bulk change
        bool commit;
        const char* expected;
    };
    const Row rows[] = {
        {"into a new store, kept", false, true, "K z=1 a=2\n"},
        {"into a new store, rolled back", false, false, ""},
        {"into a store with values, kept", true, true, "K z=1 a=2\nSeed =s\n"},
        {"into a store with values, rolled back", true, false, "Seed =s\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        path_ = (dir_ / (std::to_string(&row - rows) + ".db")).string();
        regdb::Database db;
        ASSERT_EQ(ERROR_SUCCESS, db.Open(path_, regdb::OpenMode::kWrite, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, db.Begin());
        regdb::KeyId app = Make(db, {"App"});
        if (row.seedValue) {
            ASSERT_EQ(ERROR_SUCCESS, db.SetValue(Make(db, {"App", "Seed"}), "", REG_SZ, "s", nullptr));
        }
        ASSERT_EQ(ERROR_SUCCESS, db.Commit());
        db.Close();

        ASSERT_EQ(ERROR_SUCCESS, db.Open(path_, regdb::OpenMode::kBulkWrite, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, db.Begin());
        regdb::KeyId key = Make(db, {"App", "K"});
        ASSERT_EQ(ERROR_SUCCESS, db.SetValue(key, "z", REG_SZ, "1", nullptr));
        ASSERT_EQ(ERROR_SUCCESS, db.SetValue(key, "a", REG_SZ, "2", nullptr));
        if (row.commit) {
            ASSERT_EQ(ERROR_SUCCESS, db.Commit());
        } else {
            db.Rollback();
        }
        db.Close();

        EXPECT_TRUE(HasOrderIndex(path_));
        std::string reason;
        ASSERT_EQ(ERROR_SUCCESS, db.Open(path_, regdb::OpenMode::kRead, &reason)) << reason;
        std::string check;
        EXPECT_EQ(ERROR_SUCCESS, db.IntegrityCheck(&check));
        EXPECT_EQ("ok", check);
        ASSERT_EQ(ERROR_SUCCESS, db.BeginRead());
        LONG end = 0;
        EXPECT_EQ(row.expected, Walk(db, app, true, &end));
        db.Rollback();
    }
}

}  // namespace
