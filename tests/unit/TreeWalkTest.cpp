/*
 * The store's walk through a whole branch in an export's order, against
 * the same tree walked a key at a time through Cursors: keys made in an
 * order unlike the walk's, so that its statements must seek as well as
 * step; enough of them that it reads which keys have sub-keys and values;
 * keys of many values; several branches in turn with one walk; keys
 * made in the walk's own order, where it steps rather than seeks.
 */
#include <gtest/gtest.h>

#include "Platform.h"
#include "regstore/SqliteStore.h"
#include "support/TestFiles.h"

#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TreeWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testsupport::MakeTempDir("tavrin-tree");
        ASSERT_FALSE(dir_.empty());
        path_ = (dir_ / "registry.db").string();
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The id of a stored root key; a failure names the caller's line.
    regdb::KeyId RootAt(const char* file, int line, regdb::Database& db, const char* name)
    {
        ::testing::ScopedTrace trace(file, line, name);
        regdb::KeyEntry root;
        EXPECT_EQ(ERROR_SUCCESS, db.FindKey(regdb::kTopKey, name, &root));
        return root.id;
    }

    // The keys below key, depth first, one line each: the depth, the name,
    // then " name=data" per value; through Cursors, a read per key.
    void ByCursors(regdb::Database& db, regdb::KeyId key, size_t depth, std::string& text)
    {
        regdb::Cursor keys(db, key, regdb::Cursor::Kind::kSubKeys);
        regdb::KeyEntry entry;
        while (keys.NextKey(&entry) == ERROR_SUCCESS) {
            text += std::to_string(depth) + " " + entry.name;
            regdb::Cursor values(db, entry.id, regdb::Cursor::Kind::kValues);
            regdb::ValueEntry value;
            while (values.NextValue(&value) == ERROR_SUCCESS)
                text += " " + value.name + "=" + value.data;
            text += "\n";
            ByCursors(db, entry.id, depth + 1, text);
        }
    }

    // The same through one tree walk.
    LONG ByWalk(regdb::TreeWalk& walk, regdb::KeyId key, std::string& text)
    {
        LONG status = walk.Begin(key);
        if (status)
            return status;
        regdb::KeyEntry entry;
        const regdb::ValueEntry* value;
        size_t depth;
        while ((status = walk.NextKey(&entry, &depth)) == ERROR_SUCCESS) {
            text += std::to_string(depth) + " " + entry.name;
            while ((status = walk.NextValue(&value)) == ERROR_SUCCESS)
                text += " " + value->name + "=" + value->data;
            if (status != ERROR_NO_MORE_ITEMS)
                return status;
            text += "\n";
        }
        return status == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : status;
    }

    fs::path dir_;
    std::string path_;
};
#define Root(...) RootAt(__FILE__, __LINE__, __VA_ARGS__)

TEST_F(TreeWalkTest, GivesWhatAWalkOfAReadPerKeyGives)
{
    regdb::Database db;
    ASSERT_EQ(ERROR_SUCCESS, db.Open(path_, regdb::OpenMode::kWrite, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, db.Begin());
    regdb::KeyId user = Root(db, "HKEY_CURRENT_USER");
    regdb::KeyId machine = Root(db, "HKEY_LOCAL_MACHINE");
    // Parents made after their sub-keys' siblings, names out of order,
    // values set in an order unlike their names'.
    unsigned seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    std::vector<regdb::KeyId> made = {user};
    for (int i = 0; i < 6000; i++) {
        regdb::KeyId parent = made[next() % made.size()];
        regdb::KeyId id;
        ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(parent, "k" + std::to_string(next() % 100000), &id, nullptr));
        made.push_back(id);
        for (unsigned v = next() % 4; v > 0; v--)
            ASSERT_EQ(ERROR_SUCCESS, db.SetValue(id, "v" + std::to_string(next() % 50), REG_SZ,
                                                 std::to_string(i), nullptr));
    }
    // A key of more values than the walk holds at once, and one of
    // sub-keys only.
    regdb::KeyId many, bare;
    ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(made[7], "Many", &many, nullptr));
    for (int v = 3000; v > 0; v--)
        ASSERT_EQ(ERROR_SUCCESS, db.SetValue(many, "m" + std::to_string(v), REG_BINARY, std::string(v % 7, 'x'), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(machine, "Bare", &bare, nullptr));
    for (int i = 0; i < 40; i++) {
        regdb::KeyId id;
        ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(bare, "b" + std::to_string(i % 3) + std::to_string(i), &id, nullptr));
    }
    ASSERT_EQ(ERROR_SUCCESS, db.Commit());

    ASSERT_EQ(ERROR_SUCCESS, db.BeginRead());
    {
        regdb::TreeWalk walk(db);
        for (regdb::KeyId key : {user, machine, made[7], many, bare, user}) {
            SCOPED_TRACE(key);
            std::string expected, text;
            ByCursors(db, key, 1, expected);
            ASSERT_EQ(ERROR_SUCCESS, ByWalk(walk, key, text));
            EXPECT_EQ(expected, text);
            EXPECT_EQ(key == many, text.empty());
        }
    }
    db.Rollback();
}

// Keys made in the walk's own order, as an import of an export makes
// them: the walk steps through both tables and tells keys without values
// or sub-keys by the rows it has passed. Keys with values and without
// alternate irregularly, so that a key taken for one without values when
// the next rows are another's shows.
TEST_F(TreeWalkTest, StepsThroughKeysMadeInItsOwnOrder)
{
    regdb::Database db;
    ASSERT_EQ(ERROR_SUCCESS, db.Open(path_, regdb::OpenMode::kWrite, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, db.Begin());
    regdb::KeyId machine = Root(db, "HKEY_LOCAL_MACHINE");
    regdb::KeyId top;
    ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(machine, "Ordered", &top, nullptr));
    for (int i = 0; i < 1500; i++) {
        char name[16];
        snprintf(name, sizeof name, "o%04d", i);
        regdb::KeyId key, sub;
        ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(top, name, &key, nullptr));
        if (i % 3 != 0) {
            ASSERT_EQ(ERROR_SUCCESS, db.SetValue(key, "", REG_SZ, "k" + std::to_string(i), nullptr));
        }
        if (i % 5 == 4)
            continue;
        ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(key, "c", &sub, nullptr));
        if (i % 2 == 0) {
            ASSERT_EQ(ERROR_SUCCESS, db.SetValue(sub, "v", REG_SZ, "c" + std::to_string(i), nullptr));
        }
    }
    ASSERT_EQ(ERROR_SUCCESS, db.Commit());

    ASSERT_EQ(ERROR_SUCCESS, db.BeginRead());
    {
        regdb::TreeWalk walk(db);
        std::string expected, text;
        ByCursors(db, machine, 1, expected);
        ASSERT_EQ(ERROR_SUCCESS, ByWalk(walk, machine, text));
        EXPECT_EQ(expected, text);
        EXPECT_NE(std::string::npos, text.find("2 o1498 =k1498\n3 c v=c1498\n2 o1499 =k1499\n")) << text.substr(text.size() - 100);
    }
    db.Rollback();
}

TEST_F(TreeWalkTest, WorksInsideAReadAndOnAMissingStore)
{
    regdb::Database db;
    ASSERT_EQ(ERROR_SUCCESS, db.Open(path_, regdb::OpenMode::kRead, nullptr));
    regdb::TreeWalk walk(db);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, walk.Begin(Root(db, "HKEY_CURRENT_USER")));
    ASSERT_EQ(ERROR_SUCCESS, db.BeginRead());
    EXPECT_EQ(ERROR_SUCCESS, walk.Begin(Root(db, "HKEY_CURRENT_USER")));
    regdb::KeyEntry entry;
    size_t depth;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, walk.NextKey(&entry, &depth));
    db.Rollback();
}

}  // namespace
