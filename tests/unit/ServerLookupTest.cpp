/*
 * The lookup of an object by its server's file name, where no ProgID
 * leads to it: the name rule, and the walk over the CLSID keys of the
 * registry (natively a scratch store, on Windows the machine's own).
 */
#include "Tavrin/Tavrin.h"

#include "unit/platform/TestRegistry.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

TEST(ServerFileName, Table)
{
    const struct {
        const char* path;
        const char* oleName;
        int matches;
    } rows[] = {
        {"C:\\Windows\\System32\\quartz.dll", "quartz", 1},
        {"/usr/lib/tavrin/quartz.dll", "quartz", 1},
        {"C:\\dir/sub\\QUARTZ.DLL", "quartz", 1},  // either separator, the last one counts
        {"quartz.dll", "quartz", 1},
        {"quartz", "quartz", 1},                        // no extension to take off
        {"\"C:\\Program Files\\x\\quartz.dll\"", "quartz", 1},
        {"quartz.dll.old", "quartz", 0},                // only the last extension goes
        {"quartz.dll.old", "quartz.dll", 0},            // and a name with a dot never matches
        {"C:\\quartz\\other.dll", "quartz", 0},         // a directory is no file name
        {"C:\\x\\quartzx.dll", "quartz", 0},
        {"C:\\x\\quartz.dll", "quart", 0},
        {"C:\\x\\.dll", "", 0},                         // nor does an empty one
        {"C:\\x.y\\quartz", "quartz", 1},               // a dot of the directory is no extension
        {"C:\\x\\hal_1.ocx", "HAL_1", 1},
        {"C:\\x\\\xC9t.ocx", "\xE9t", 0},               // only A to Z fold
        {"", "quartz", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " / " + row.oleName);
        EXPECT_EQ(row.matches, IsServerOf(row.path, row.oleName));
    }
}

/*
 * Each test adds CLSID keys named after its process under the CLSID root
 * and removes them after; the object names are the process's own too, so
 * no other class of the registry can answer.
 */
class ServerLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testplatform::UseScratchRegistry()) << "cannot make a registry store for the test";
        tag_ = std::to_string(testplatform::ProcessId());
        object_ = "tavunit" + tag_;
    }

    void TearDown() override
    {
        for (const std::string& clsid : made_)
            RegDeleteTreeA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Classes\\CLSID\\" + clsid).c_str());
        testplatform::ReleaseScratchRegistry();
    }

    // A CLSID text of this process's, n telling them apart; they come in
    // the order of n.
    std::string Clsid(int n) const { return "{7A5E" + tag_ + "-0000-0000-0000-00000000000" + std::to_string(n) + "}"; }

    // The key below the CLSID, and its InprocServer32 default value of
    // type, when one is given: path's bytes, and its terminator unless
    // unterminated.
    void AddServer_(const char* file, int line, int n, DWORD type, const std::string& path,
                    bool unterminated = false)
    {
        ::testing::ScopedTrace caller(file, line, "called from here");
        std::string name = "SOFTWARE\\Classes\\CLSID\\" + Clsid(n) + "\\InprocServer32";
        made_.push_back(Clsid(n));
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        if (type != REG_NONE) {
            EXPECT_EQ(ERROR_SUCCESS,
                      RegSetValueExA(key, nullptr, 0, type, (const BYTE*)path.c_str(),
                                     (DWORD)path.size() + (unterminated ? 0 : 1)));
        }
        RegCloseKey(key);
    }

    std::string Find(const std::string& oleName)
    {
        char clsid[TAVRIN_TEXT_SIZE];
        memset(clsid, 'Q', sizeof clsid);
        if (!FindServerClsid(oleName.c_str(), clsid, sizeof clsid))
            return "(none)";
        return clsid;
    }

    std::string tag_;
    std::string object_;
    std::vector<std::string> made_;
};

#define AddServer(...) AddServer_(__FILE__, __LINE__, __VA_ARGS__)

TEST_F(ServerLookupTest, FirstClsidInIndexOrderWhoseServerHasTheName)
{
    AddServer(4, REG_SZ, "C:\\later\\" + object_ + ".dll");
    AddServer(3, REG_SZ, "C:\\x\\" + object_ + "x.dll");
    AddServer(2, REG_NONE, "");
    AddServer(1, REG_SZ, "C:\\first\\" + object_ + ".ocx.old");
    EXPECT_EQ(Clsid(4), Find(object_));
    EXPECT_EQ(Clsid(3), Find(object_ + "X"));
    EXPECT_EQ("(none)", Find(object_ + ".ocx"));
    EXPECT_EQ("(none)", Find("tavunit-none" + tag_));
}

// Found whatever its type, as the ProgID's server is: the resolution then
// refuses what is not REG_SZ.
TEST_F(ServerLookupTest, AServerOfAnotherTypeIsFoundToo)
{
    AddServer(2, REG_SZ, "C:\\x\\" + object_ + ".dll");
    AddServer(1, REG_EXPAND_SZ, "%SystemRoot%\\" + object_ + ".dll");
    EXPECT_EQ(Clsid(1), Find(object_));
}

// What one CLSID's value leaves in the lookup's array is never read as
// the next one's.
TEST_F(ServerLookupTest, NothingOfTheLastValueStandsForTheNext)
{
    // Over the first one's first four bytes, the second one's would make
    // a path of the object's server.
    AddServer(1, REG_SZ, "AAAA" + object_ + ".dll");
    AddServer(2, REG_BINARY, "xxx\\", true);
    AddServer(3, REG_NONE, "");
    EXPECT_EQ("(none)", Find(object_));
    EXPECT_EQ(Clsid(1), Find("AAAA" + object_));
}

}  // namespace
