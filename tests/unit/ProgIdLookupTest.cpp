/*
 * The walk over the ProgIDs of an object: which entry of the classes root
 * it takes, and which it goes past because no CLSID key lies under it
 * (natively a scratch store, on Windows the machine's own registry).
 */
#include "Tavrin/Tavrin.h"

#include "unit/platform/TestRegistry.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

const char kClasses[] = "SOFTWARE\\Classes";

// The names a walk listed as passed over, in order.
std::vector<std::string> Listed(const PassedOverProgIds& passed)
{
    std::vector<std::string> names;
    const char* name = passed.names;
    for (int i = 0; i < passed.listed; ++i, name += strlen(name) + 1)
        names.push_back(name);
    return names;
}

/*
 * Each test adds keys and values under the classes root whose names begin
 * with an object name of this process's own, so that nothing else of the
 * registry is a ProgID of it, and removes them after.
 */
class ProgIdLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testplatform::UseScratchRegistry()) << "cannot make a registry store for the test";
        object_ = "tavprog" + std::to_string(testplatform::ProcessId());
    }

    void TearDown() override
    {
        for (const std::string& key : keys_)
            RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kClasses) + "\\" + key).c_str());
        HKEY root;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClasses, 0, KEY_ALL_ACCESS, &root) == ERROR_SUCCESS) {
            for (const std::string& value : values_)
                RegDeleteValueA(root, value.c_str());
            RegCloseKey(root);
        }
        testplatform::ReleaseScratchRegistry();
    }

    // The key rel below the classes root, with a default value of type
    // holding text unless type is REG_NONE; top is the key to remove.
    void AddKey_(const char* file, int line, const std::string& top, const std::string& rel, DWORD type = REG_NONE,
                 const std::string& text = "")
    {
        ::testing::ScopedTrace caller(file, line, "called from here");
        keys_.push_back(top);
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kClasses) + "\\" + rel).c_str(), 0,
                                                 nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                                 nullptr));
        if (type == REG_DWORD) {
            DWORD one = 1;
            EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, nullptr, 0, type, (const BYTE*)&one, sizeof one));
        } else if (type != REG_NONE) {
            EXPECT_EQ(ERROR_SUCCESS,
                      RegSetValueExA(key, nullptr, 0, type, (const BYTE*)text.c_str(), (DWORD)text.size() + 1));
        }
        RegCloseKey(key);
    }

    // A ProgID of the object whose CLSID key holds clsid.
    void AddProgId_(const char* file, int line, const std::string& progId, const std::string& clsid)
    {
        AddKey_(file, line, progId, progId + "\\CLSID", REG_SZ, clsid);
    }

    // A file type's key: a description and a shell verb, no class.
    void AddFileType_(const char* file, int line, const std::string& name)
    {
        AddKey_(file, line, name, name, REG_SZ, "A file type");
        AddKey_(file, line, name, name + "\\shell\\Open\\command", REG_SZ, "\"C:\\x.exe\" \"%1\"");
    }

    // A value of the classes root.
    void AddValue_(const char* file, int line, const std::string& name)
    {
        ::testing::ScopedTrace caller(file, line, "called from here");
        values_.push_back(name);
        HKEY root;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClasses, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 KEY_ALL_ACCESS, nullptr, &root, nullptr));
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(root, name.c_str(), 0, REG_SZ, (const BYTE*)"{x}", 4));
        RegCloseKey(root);
    }

    struct Walk {
        int found;
        std::string clsid;  // "(none)" when not found
        PassedOverProgIds passed;
    };

    Walk Find(const std::string& oleName)
    {
        Walk walk;
        char clsid[TAVRIN_TEXT_SIZE];
        memset(clsid, 'Q', sizeof clsid);
        clsid[sizeof clsid - 1] = '\0';
        walk.found = FindObjectClsid(oleName.c_str(), clsid, sizeof clsid, &walk.passed);
        walk.clsid = walk.found ? clsid : "(none)";
        return walk;
    }

    std::string object_;
    std::vector<std::string> keys_;
    std::vector<std::string> values_;
};

#define AddKey(...) AddKey_(__FILE__, __LINE__, __VA_ARGS__)
#define AddProgId(...) AddProgId_(__FILE__, __LINE__, __VA_ARGS__)
#define AddFileType(...) AddFileType_(__FILE__, __LINE__, __VA_ARGS__)
#define AddValue(...) AddValue_(__FILE__, __LINE__, __VA_ARGS__)

// Sub-keys come in the order of their names with a-z in capitals: Doc
// before Z, whatever the order written.
TEST_F(ProgIdLookupTest, AFileTypeBeforeTheProgIdWithAClassIsPassedOver)
{
    const std::string o = object_ + "a";
    AddProgId(o + ".Z", "{c1}");
    AddFileType(o + ".Doc");
    Walk walk = Find(o);
    EXPECT_EQ(1, walk.found);
    EXPECT_EQ("{c1}", walk.clsid);
    EXPECT_EQ(1, walk.passed.count);
    EXPECT_EQ(std::vector<std::string>{o + ".Doc"}, Listed(walk.passed));
    EXPECT_STREQ((o + ".Z").c_str(), walk.passed.taken);

    // Without anything to tell, the same walk.
    char clsid[TAVRIN_TEXT_SIZE];
    EXPECT_EQ(1, FindObjectClsid(o.c_str(), clsid, sizeof clsid));
    EXPECT_STREQ("{c1}", clsid);
}

// Neither a key without a class nor a value with no key below it is the
// object's ProgID: the walk finds none.
TEST_F(ProgIdLookupTest, NamesWithoutAClassAloneAreNoProgId)
{
    AddFileType(object_ + "b.Package");
    AddKey(object_ + "b.Empty", object_ + "b.Empty");
    AddValue(object_ + "b.Ctl");
    Walk walk = Find(object_ + "b");
    EXPECT_EQ(0, walk.found);
    EXPECT_EQ(3, walk.passed.count);
    // Keys by name, then the value.
    EXPECT_EQ((std::vector<std::string>{object_ + "b.Empty", object_ + "b.Package", object_ + "b.Ctl"}),
              Listed(walk.passed));
    EXPECT_STREQ("", walk.passed.taken);

    Walk none = Find(object_ + "none");
    EXPECT_EQ(0, none.found);
    EXPECT_EQ(0, none.passed.count);
}

// A CLSID key that is there is the object's, readable or not: the walk
// ends at it, with no CLSID text, and the ProgID after it is never taken.
TEST_F(ProgIdLookupTest, AClsidKeyThatCannotBeReadEndsTheWalk)
{
    const struct {
        const char* name;
        DWORD type;
    } rows[] = {{"c", REG_NONE}, {"d", REG_DWORD}, {"e", REG_EXPAND_SZ}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string o = object_ + row.name;
        AddFileType(o + ".A");
        AddKey(o + ".B", o + ".B\\CLSID", row.type, "{c1}");
        AddProgId(o + ".C", "{c2}");
        Walk walk = Find(o);
        EXPECT_EQ(1, walk.found);
        EXPECT_EQ("", walk.clsid);
        EXPECT_EQ(1, walk.passed.count);
        EXPECT_STREQ((o + ".B").c_str(), walk.passed.taken);
    }
}

// Names that would make the list longer than its array are counted, not
// cut: the list holds whole names only, and none after one left out.
TEST_F(ProgIdLookupTest, NamesBeyondTheListAreCounted)
{
    const std::string o = object_ + "f";
    std::vector<std::string> names;
    // Some 165 bytes each with the terminator: six fill the 1024 of the
    // list, whatever the length of the process id in them.
    for (char c = 'a'; c <= 'g'; ++c) {
        names.push_back(o + "." + std::string(1, c) + std::string(150, 'x'));
        AddFileType(names.back());
    }
    AddFileType(o + ".y");
    AddProgId(o + ".z", "{c1}");
    Walk walk = Find(o);
    EXPECT_EQ(1, walk.found);
    EXPECT_EQ(8, walk.passed.count);
    names.resize(6);
    EXPECT_EQ(names, Listed(walk.passed));
}

}  // namespace
