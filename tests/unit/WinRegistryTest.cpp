#include "lib/WinFile/WinRegistry.h"

#include "lib/sys/Elipsis.h"
#include "lib/sys/ZefMem.h"

#include "support/AssertRecorder.h"
#include "unit/platform/TestRegistry.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

const uint32_t kNameSize = 1024;
const uint32_t kFlagsUntouched = 0x55;

/* One entry as RegEnumNext gave it. */
struct Entry {
    int result;
    uint32_t flags;
    std::string name;
};

/* What name holds before each call: no terminator anywhere, so a name the
 * call never wrote shows as this text rather than as an empty one. */
const char kStaleNameByte = 'Q';

Entry Next(RegEnumHandle* handle, uint32_t nameSize = kNameSize)
{
    char name[kNameSize];
    memset(name, kStaleNameByte, sizeof name);
    Entry e;
    e.flags = kFlagsUntouched;
    e.result = RegEnumNext(handle, name, nameSize, &e.flags);
    e.name.assign(name, strnlen(name, sizeof name));
    return e;
}

/*
 * The helpers that check what they do take the caller's file and line
 * through a macro of the helper's name, so that a failure in one names the
 * test's line too.
 */

/* Every entry up to the first 0 result, which is not included. */
std::vector<Entry> EnumerateAll_(const char* file, int line, RegEnumHandle* handle, uint32_t nameSize = kNameSize)
{
    ::testing::ScopedTrace caller(file, line, "called from here");
    std::vector<Entry> entries;
    for (int guard = 0; guard < 100000; ++guard) {
        Entry e = Next(handle, nameSize);
        if (e.result == 0) {
            EXPECT_EQ(e.flags, 0u);
            break;
        }
        entries.push_back(e);
    }
    return entries;
}

std::set<std::string> Names(const std::vector<Entry>& entries, uint32_t flags)
{
    std::set<std::string> names;
    for (const Entry& e : entries) {
        if (e.flags == flags)
            names.insert(e.name);
    }
    return names;
}

/* The names of the values among entries, each as often as it came. */
std::multiset<std::string> ValueNames(const std::vector<Entry>& entries)
{
    std::multiset<std::string> names;
    for (const Entry& e : entries) {
        if (e.flags == 0)
            names.insert(e.name);
    }
    return names;
}

int ReadString_(const char* file, int line, const std::string& path, char* buffer, uint32_t bufSize)
{
    ::testing::ScopedTrace caller(file, line, "called from here");
    const std::string before = path;
    int result = RegReadString(path.c_str(), buffer, bufSize);
    EXPECT_EQ(path, before) << "the caller's path changed";
    return result;
}

RegEnumHandle* OpenEnum_(const char* file, int line, const std::string& path)
{
    ::testing::ScopedTrace caller(file, line, "called from here");
    const std::string before = path;
    RegEnumHandle* handle = RegOpenEnum(path.c_str());
    EXPECT_EQ(path, before) << "the caller's path changed";
    return handle;
}

#define EnumerateAll(...) EnumerateAll_(__FILE__, __LINE__, __VA_ARGS__)
#define ReadString(...) ReadString_(__FILE__, __LINE__, __VA_ARGS__)
#define OpenEnum(...) OpenEnum_(__FILE__, __LINE__, __VA_ARGS__)

/*
 * Each test works under a key of its own, HKEY_CURRENT_USER\TavrinTest-<pid>,
 * made here and removed with everything under it afterwards. Outside
 * Windows the registry is a store file in a fresh directory.
 */
class WinRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testplatform::UseScratchRegistry()) << "cannot make a registry store for the test";
        baseName_ = "TavrinTest-" + std::to_string(testplatform::ProcessId());
        basePath_ = "HKEY_CURRENT_USER/" + baseName_;
        AddKey_(__FILE__, __LINE__, "");
        AssertRecorder::Clear();
    }

    void TearDown() override
    {
        if (madeStarKey_)
            RegDeleteTreeA(HKEY_CURRENT_USER, "*");
        RegDeleteTreeA(HKEY_CURRENT_USER, baseName_.c_str());
        testplatform::ReleaseScratchRegistry();
    }

    /* The registry name of a key under the base, "\\"-separated. */
    std::string KeyName(const std::string& rel) const
    {
        return rel.empty() ? baseName_ : baseName_ + "\\" + rel;
    }

    void AddKey_(const char* file, int line, const std::string& rel)
    {
        SetValue_(file, line, rel, NULL, REG_NONE, NULL, 0, false);
    }

    void SetString_(const char* file, int line, const std::string& rel, const char* valueName, const char* text)
    {
        SetValue_(file, line, rel, valueName, REG_SZ, text, (DWORD)strlen(text) + 1);
    }

    void SetValue_(const char* file, int line, const std::string& rel, const char* valueName, DWORD type,
                   const void* data, DWORD size, bool setIt = true)
    {
        SetValueUnder_(file, line, HKEY_CURRENT_USER, KeyName(rel), valueName, type, data, size, setIt);
    }

    static void SetValueUnder_(const char* file, int line, HKEY root, const std::string& keyName,
                               const char* valueName, DWORD type, const void* data, DWORD size,
                               bool setIt = true)
    {
        ::testing::ScopedTrace caller(file, line, "called from here");
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(root, keyName.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, NULL, &key, NULL),
                  ERROR_SUCCESS)
            << keyName;
        if (setIt) {
            EXPECT_EQ(RegSetValueExA(key, valueName, 0, type, (const BYTE*)data, size),
                      ERROR_SUCCESS)
                << keyName << " " << (valueName ? valueName : "(default)");
        }
        RegCloseKey(key);
    }

    /* Makes HKEY_CURRENT_USER\* for this test; false when one exists
     * already, which is then left alone. */
    bool MakeStarKey()
    {
        HKEY key;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, "*", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            RegCloseKey(key);
            return false;
        }
        madeStarKey_ = true;
        return true;
    }

    std::string baseName_;
    std::string basePath_;  // registry path of the base key, no trailing "/"

private:
    AssertRecorder asserts_;  // records reports for the test, then puts the handler back
    bool madeStarKey_ = false;
};

#define AddKey(...) AddKey_(__FILE__, __LINE__, __VA_ARGS__)
#define SetString(...) SetString_(__FILE__, __LINE__, __VA_ARGS__)
#define SetValue(...) SetValue_(__FILE__, __LINE__, __VA_ARGS__)
#define SetValueUnder(...) SetValueUnder_(__FILE__, __LINE__, __VA_ARGS__)

// ------------------------------------------------------------------ split

TEST(WinRegistrySplit, SplitsWithValueNameRequest)
{
    struct Row {
        const char* path;
        int result;
        HKEY root;
        const char* subKey;     // null: none
        const char* valueName;  // null: none
    };
    const Row kRows[] = {
        {"HKEY_LOCAL_MACHINE/SOFTWARE/Classes/", 1, HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", ""},
        {"HKEY_LOCAL_MACHINE/SOFTWARE/Classes", 1, HKEY_LOCAL_MACHINE, "SOFTWARE", "Classes"},
        {"HKEY_LOCAL_MACHINE/SOFTWARE", 1, HKEY_LOCAL_MACHINE, "SOFTWARE", nullptr},
        {"HKEY_LOCAL_MACHINE/", 1, HKEY_LOCAL_MACHINE, "", nullptr},
        {"HKEY_LOCAL_MACHINE", 1, HKEY_LOCAL_MACHINE, nullptr, nullptr},
        {"/hkey_current_user/Software/A/B", 1, HKEY_CURRENT_USER, "Software\\A", "B"},
        {"HKEY_USERSX/A/B/", 1, HKEY_USERS, "A\\B", ""},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE/Classes/", 1, HKEY_LOCAL_MACHINE, "Classes", ""},
        {"HKEY_LOCAL_MACHINE//Name", 1, HKEY_LOCAL_MACHINE, "", "Name"},
        {"HKEY_CLASSES_ROOT/.ocx", 1, HKEY_CLASSES_ROOT, ".ocx", nullptr},
        {"hKeY_cLaSsEs_RoOt/A/B/C/D", 1, HKEY_CLASSES_ROOT, "A\\B\\C", "D"},
        {"HKEY_CURRENT_CONFIG/A/", 1, HKEY_CURRENT_CONFIG, "A", ""},
        {"HKEY_DYN_DATA", 1, HKEY_DYN_DATA, nullptr, nullptr},
        {"/HKEY_USERS", 1, HKEY_USERS, nullptr, nullptr},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE", 1, HKEY_LOCAL_MACHINE, nullptr, nullptr},
        {"HKEY_USER/A/", 0, nullptr, "A", ""},
        {"HKEY_PERFORMANCE_DATA/A/", 0, nullptr, "A", ""},
        {"SOFTWARE/Classes/", 0, nullptr, "Classes", ""},
        {"HKEY_CLASSES_ROO/x", 0, nullptr, "x", nullptr},
        {"HKEY_CLASSES/ROOT", 0, nullptr, "ROOT", nullptr},
        {"", 0, nullptr, nullptr, nullptr},
        {"/", 0, nullptr, nullptr, nullptr},
        {"//HKEY_LOCAL_MACHINE", 0, nullptr, "HKEY_LOCAL_MACHINE", nullptr},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.path);
        char path[REG_PATH_MAX];
        strcpy(path, row.path);
        const size_t len = strlen(row.path);
        HKEY root = (HKEY)1;
        char* subKey = (char*)1;
        char* valueName = (char*)1;
        EXPECT_EQ(RegPathSplit(path, &root, &subKey, &valueName), row.result);
        EXPECT_EQ(root, row.root);
        if (row.subKey == nullptr) {
            EXPECT_EQ(subKey, nullptr);
        } else {
            ASSERT_NE(subKey, nullptr);
            EXPECT_STREQ(subKey, row.subKey);
            EXPECT_TRUE(subKey > path && subKey <= path + len) << "points into the path";
        }
        if (row.valueName == nullptr) {
            EXPECT_EQ(valueName, nullptr);
        } else {
            ASSERT_NE(valueName, nullptr);
            EXPECT_STREQ(valueName, row.valueName);
            EXPECT_TRUE(valueName > path && valueName <= path + len) << "points into the path";
        }
    }
}

TEST(WinRegistrySplit, WithoutValueNameRequestTheWholeRestIsTheSubKey)
{
    struct Row {
        const char* path;
        const char* subKey;
    };
    const Row kRows[] = {
        {"HKEY_LOCAL_MACHINE/SOFTWARE/Classes", "SOFTWARE\\Classes"},
        {"HKEY_LOCAL_MACHINE/SOFTWARE/Classes/", "SOFTWARE\\Classes\\"},
        {"HKEY_LOCAL_MACHINE/SOFTWARE", "SOFTWARE"},
        {"HKEY_LOCAL_MACHINE/", ""},
        {"HKEY_LOCAL_MACHINE", nullptr},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.path);
        char path[REG_PATH_MAX];
        strcpy(path, row.path);
        HKEY root = nullptr;
        char* subKey = (char*)1;
        EXPECT_EQ(RegPathSplit(path, &root, &subKey, nullptr), 1);
        EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
        if (row.subKey == nullptr) {
            EXPECT_EQ(subKey, nullptr);
        } else {
            EXPECT_STREQ(subKey, row.subKey);
        }
    }
}

// ------------------------------------------------------------------ reading

TEST_F(WinRegistryTest, ReadsStringValuesByPath)
{
    SetString("Str", NULL, "key-default");
    SetString("Str", "named", "named-value");
    SetString("", "Str", "value-in-base");
    SetString("Str\\Deep", NULL, "deep-default");

    struct Row {
        std::string path;
        const char* text;
    };
    const Row kRows[] = {
        {basePath_ + "/Str/", "key-default"},
        {basePath_ + "/Str/named", "named-value"},
        {basePath_ + "/Str", "value-in-base"},  // the last part names a value of the base
        {basePath_ + "/Str/Deep/", "deep-default"},
        {"/" + basePath_ + "/Str/", "key-default"},
        {"hkey_current_user/" + baseName_ + "/Str/named", "named-value"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.path);
        char buffer[kNameSize];
        memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(ReadString(row.path, buffer, sizeof buffer), (int)strlen(row.text) + 1);
        EXPECT_STREQ(buffer, row.text);
    }
}

TEST_F(WinRegistryTest, OneLevelPathReadsTheKeysDefaultValue)
{
    SetString("", NULL, "base-default");
    char buffer[kNameSize];
    EXPECT_EQ(ReadString(basePath_, buffer, sizeof buffer), 13);
    EXPECT_STREQ(buffer, "base-default");
}

TEST_F(WinRegistryTest, ReadReportsSizeNeededAndLeavesEmptyTextWhenValueDoesNotFit)
{
    SetString("Three", NULL, "abc");
    SetValue("Bare", NULL, REG_SZ, "abc", 3);  // stored without its terminator
    struct Row {
        const char* key;
        uint32_t bufSize;
        int result;        // -1: greater than bufSize
        const char* text;  // what buffer holds as a text
    };
    const Row kRows[] = {
        {"Three", 1024, 4, "abc"},
        {"Three", 4, 4, "abc"},
        {"Three", 3, -1, ""},
        {"Three", 2, -1, ""},
        {"Three", 1, -1, ""},
        {"Bare", 1024, 0, "abc"},  // 0 here: the registry's own count, 3 or 4
        {"Bare", 4, 0, "abc"},
        {"Bare", 3, -1, ""},
        {"Bare", 2, -1, ""},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.key) + " into " + std::to_string(row.bufSize));
        char buffer[kNameSize + 1];
        memset(buffer, 'X', sizeof buffer);
        int result = ReadString(basePath_ + "/" + row.key + "/", buffer, row.bufSize);
        if (row.result == -1) {
            EXPECT_GT(result, (int)row.bufSize);
        } else if (row.result == 0) {
            EXPECT_GE(result, 3);
            EXPECT_LE(result, 4);
        } else {
            EXPECT_EQ(result, row.result);
        }
        EXPECT_STREQ(buffer, row.text);
        EXPECT_EQ(buffer[row.bufSize], 'X') << "written past bufSize";
    }
}

TEST_F(WinRegistryTest, ReadFailsForOtherTypesMissingValuesAndKeys)
{
    static const char kExpand[] = "%TEMP%\\x";
    const uint32_t kDword = 7;
    SetValue("Typed", NULL, REG_EXPAND_SZ, kExpand, sizeof kExpand);
    SetValue("Typed", "dword", REG_DWORD, &kDword, sizeof kDword);
    SetValue("Typed", "binary", REG_BINARY, "abc", 4);
    SetValue("Typed", "empty", REG_SZ, "", 0);
    AddKey("NoDefault");

    // The data of another type is still read, but not accepted.
    char buffer[kNameSize];
    memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(ReadString(basePath_ + "/Typed/", buffer, sizeof buffer), 0);
    EXPECT_EQ(memcmp(buffer, kExpand, sizeof kExpand), 0);

    const std::string kPaths[] = {
        basePath_ + "/Typed/dword",
        basePath_ + "/Typed/binary",
        basePath_ + "/Typed/empty",
        basePath_ + "/Typed/missing",
        basePath_ + "/NoDefault/",
        basePath_ + "/Missing/",
        basePath_ + "/Missing/Deeper/x",
        "HKEY_PERFORMANCE_DATA/" + baseName_ + "/Typed/",
        "HKEY_USER/" + baseName_ + "/Typed/",
        "",
        "/",
        baseName_ + "/Typed/",
    };
    for (const std::string& path : kPaths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ReadString(path, buffer, sizeof buffer), 0);
    }
    EXPECT_EQ(AssertRecorder::Count(), 0);
}

// Only a key that is not there counts as absent; every other failure of
// the read, the key there, is no absence.
TEST_F(WinRegistryTest, ReadTellsAnAbsentKeyFromEveryOtherFailure)
{
    const uint32_t kDword = 7;
    SetString("Str", NULL, "text");
    SetValue("Str", "dword", REG_DWORD, &kDword, sizeof kDword);
    SetString("", "ValueOnly", "a value, no key");
    AddKey("NoDefault");

    const struct {
        std::string path;
        int result;
        int absent;
    } kRows[] = {
        {basePath_ + "/Str/", 5, 0},
        {basePath_ + "/Str/dword", 0, 0},
        {basePath_ + "/Str/missing", 0, 0},
        {basePath_ + "/NoDefault/", 0, 0},
        {basePath_ + "/Missing/", 0, 1},
        {basePath_ + "/Missing/Deeper/x", 0, 1},   // a key above it missing too
        {basePath_ + "/ValueOnly/CLSID/", 0, 1},   // a value has no key below it
        {basePath_ + "/Str/Missing/", 0, 1},
        {"HKEY_PERFORMANCE_DATA/" + baseName_ + "/Str/", 0, 0},  // names no key at all
        {std::string(REG_PATH_MAX, 'x'), 0, 0},
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.path.substr(0, 80));
        char buffer[kNameSize];
        int absent = -1;
        EXPECT_EQ(RegReadStringOrAbsent(row.path.c_str(), buffer, sizeof buffer, &absent), row.result);
        EXPECT_EQ(absent, row.absent);
        // Without the out-parameter, the same read.
        EXPECT_EQ(RegReadStringOrAbsent(row.path.c_str(), buffer, sizeof buffer, NULL), row.result);
    }
    EXPECT_EQ(AssertRecorder::Count(), 0);

    int absent = -1;
    char buffer[8];
    EXPECT_EQ(RegReadStringOrAbsent(NULL, buffer, sizeof buffer, &absent), 0);
    EXPECT_EQ(absent, 0);
    EXPECT_EQ(AssertRecorder::Count(), 1);
}

// The one call that reads a sub-key's value for the lookup: its statuses
// are the open's and the query's, and what it hands out is what the
// query hands out, so that the lookup reads what it read through them.
TEST_F(WinRegistryTest, GetValueReadsASubKeysValueAsTheOpenAndTheQueryDid)
{
    const uint32_t kDword = 7;
    static const char kExpand[] = "%TEMP%";
    SetString("Str", NULL, "text");
    SetString("Str", "named", "value");
    SetValue("Str", "dword", REG_DWORD, &kDword, sizeof kDword);
    SetValue("Str", "expand", REG_EXPAND_SZ, kExpand, sizeof kExpand);
    AddKey("NoDefault");

    const DWORD kSz = RRF_RT_REG_SZ | RRF_NOEXPAND;
    const DWORD kUnset = 0xDEAD;
    struct Row {
        const char* subKey;  // under the base
        const char* value;
        DWORD flags;
        DWORD room;
        LONG status;
        DWORD type;        // kUnset: not looked at
        DWORD size;
        const char* data;  // what the buffer begins with; null: left alone
        DWORD dataBytes;
    };
    const Row kRows[] = {
        {"Str", NULL, kSz, 64, ERROR_SUCCESS, REG_SZ, 5, "text", 5},
        {"Str", "", kSz, 64, ERROR_SUCCESS, REG_SZ, 5, "text", 5},
        {"Str", "NAMED", kSz, 64, ERROR_SUCCESS, REG_SZ, 6, "value", 6},
        {"Str", NULL, kSz, 5, ERROR_SUCCESS, REG_SZ, 5, "text", 5},
        {"Str", NULL, kSz, 4, ERROR_MORE_DATA, REG_SZ, 5, NULL, 0},
        {"Str", NULL, kSz, 0, ERROR_MORE_DATA, REG_SZ, 5, NULL, 0},
        // Another type: refused, its data in the buffer all the same.
        {"Str", "dword", kSz, 64, ERROR_UNSUPPORTED_TYPE, REG_DWORD, 4, (const char*)&kDword, 4},
        {"Str", "dword", kSz, 2, ERROR_UNSUPPORTED_TYPE, REG_DWORD, 4, NULL, 0},
        {"Str", "expand", kSz, 64, ERROR_UNSUPPORTED_TYPE, REG_EXPAND_SZ, 7, kExpand, 7},
        {"Str", "dword", RRF_RT_REG_DWORD, 64, ERROR_SUCCESS, REG_DWORD, 4, (const char*)&kDword, 4},
        {"Str", "dword", RRF_RT_ANY, 64, ERROR_SUCCESS, REG_DWORD, 4, (const char*)&kDword, 4},
        // An absent value and an absent key give the same status.
        {"Str", "missing", kSz, 64, ERROR_FILE_NOT_FOUND, kUnset, 0, NULL, 0},
        {"NoDefault", NULL, kSz, 64, ERROR_FILE_NOT_FOUND, kUnset, 0, NULL, 0},
        {"Missing", NULL, kSz, 64, ERROR_FILE_NOT_FOUND, kUnset, 0, NULL, 0},
        {"Missing\\Deeper", NULL, kSz, 64, ERROR_FILE_NOT_FOUND, kUnset, 0, NULL, 0},
        {"Str\\Missing", NULL, kSz, 64, ERROR_FILE_NOT_FOUND, kUnset, 0, NULL, 0},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.subKey) + " " + (row.value ? row.value : "(null)") + " into " +
                     std::to_string(row.room));
        char buffer[64];
        memset(buffer, 'X', sizeof buffer);
        DWORD type = kUnset;
        DWORD size = row.room;
        EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, KeyName(row.subKey).c_str(), row.value, row.flags, &type, buffer,
                               &size),
                  row.status);
        if (row.type != kUnset) {
            EXPECT_EQ(type, row.type);
            EXPECT_EQ(size, row.size);
        }
        if (row.data)
            EXPECT_EQ(memcmp(buffer, row.data, row.dataBytes), 0);
        else
            EXPECT_EQ(buffer[0], 'X') << "written without room";
    }

    // No buffer: the size alone. The key itself, by a null or empty sub-key.
    DWORD size = 0;
    EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, KeyName("Str").c_str(), NULL, kSz, NULL, NULL, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 5u);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, KeyName("Str").c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    for (const char* self : {(const char*)NULL, ""}) {
        char buffer[16] = "";
        size = sizeof buffer;
        EXPECT_EQ(RegGetValueA(key, self, "named", kSz, NULL, buffer, &size), ERROR_SUCCESS);
        EXPECT_STREQ(buffer, "value");
    }
    RegCloseKey(key);

    // A buffer without its size, and flags that admit no type.
    char buffer[16];
    EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, KeyName("Str").c_str(), NULL, kSz, NULL, buffer, NULL),
              ERROR_INVALID_PARAMETER);
    size = sizeof buffer;
    EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, KeyName("Str").c_str(), NULL, RRF_NOEXPAND, NULL, buffer, &size),
              ERROR_INVALID_PARAMETER);
}

TEST_F(WinRegistryTest, NullPathIsReportedAndRefused)
{
    char buffer[8] = "keep";
    EXPECT_EQ(RegReadString(NULL, buffer, sizeof buffer), 0);
    EXPECT_EQ(AssertRecorder::Count(), 1);
    EXPECT_EQ(AssertRecorder::Last().expr, "regPath");
    EXPECT_EQ(AssertRecorder::Last().file, "lib/WinFile/WinRegistry.cpp");
    const int32_t readLine = AssertRecorder::Last().line;
    EXPECT_STREQ(buffer, "keep");

    EXPECT_EQ(RegOpenEnum(NULL), nullptr);
    EXPECT_EQ(AssertRecorder::Count(), 2);
    EXPECT_EQ(AssertRecorder::Last().expr, "regPath");
    EXPECT_EQ(AssertRecorder::Last().file, "lib/WinFile/WinRegistry.cpp");
    EXPECT_NE(AssertRecorder::Last().line, readLine);
}

TEST_F(WinRegistryTest, PathsOf1023CharactersAreAcceptedAndLongerOnesRefused)
{
    // The last part of a path names a value, which may be long where a key
    // name may not.
    const size_t kLongest = REG_PATH_MAX - 1;
    const std::string prefix = basePath_ + "/";
    const std::string name1023(kLongest - prefix.size(), 'v');
    const std::string name1024 = name1023 + "w";
    SetString("", name1023.c_str(), "fits");
    SetString("", name1024.c_str(), "long");
    SetString("", NULL, "base");

    const std::string path1023 = prefix + name1023;
    const std::string path1024 = prefix + name1024;
    ASSERT_EQ(path1023.size(), kLongest);
    char buffer[kNameSize];
    EXPECT_EQ(ReadString(path1023, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "fits");
    EXPECT_EQ(ReadString(path1024, buffer, sizeof buffer), 0);
    EXPECT_EQ(ReadString(prefix + std::string(5000, 'v'), buffer, sizeof buffer), 0);

    // The open drops the value name, so a long path still opens the base.
    RegEnumHandle* handle = OpenEnum(path1023);
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(handle->valueName, name1023.c_str());
    EXPECT_EQ(Names(EnumerateAll(handle), 0), (std::set<std::string>{"", name1023, name1024}));
    EXPECT_EQ(OpenEnum(path1024), nullptr);
    EXPECT_EQ(OpenEnum(prefix + std::string(5000, 'v')), nullptr);
}

// ------------------------------------------------------------------ enumeration

TEST_F(WinRegistryTest, EnumeratesSubKeysThenValuesAndStaysAtTheEnd)
{
    AddKey("E\\S1");
    AddKey("E\\S2");
    SetString("E", "v1", "1");
    SetString("E", "v2", "2");
    SetString("E", "v3", "3");

    RegEnumHandle* handle = OpenEnum(basePath_ + "/E/");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->subKeyIndex, 0);
    EXPECT_EQ(handle->valueIndex, 0u);
    EXPECT_EQ(handle->root, HKEY_CURRENT_USER);

    const int kResults[] = {1, 1, 1, 1, 1, 0, 0, 0};
    const uint32_t kFlags[] = {1, 1, 0, 0, 0, 0, 0, 0};
    std::vector<Entry> entries;
    for (size_t call = 0; call < sizeof kResults / sizeof kResults[0]; ++call) {
        SCOPED_TRACE("call " + std::to_string(call + 1));
        Entry e = Next(handle);
        EXPECT_EQ(e.result, kResults[call]);
        EXPECT_EQ(e.flags, kFlags[call]);
        if (e.result)
            entries.push_back(e);
    }
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(Names({entries.begin(), entries.begin() + 2}, 1),
              (std::set<std::string>{"S1", "S2"}));
    EXPECT_EQ(Names({entries.begin() + 2, entries.end()}, 0),
              (std::set<std::string>{"v1", "v2", "v3"}));
    EXPECT_EQ(handle->subKeyIndex, -1);
    EXPECT_EQ(handle->valueIndex, 6u);  // three values and three misses
}

TEST_F(WinRegistryTest, KeysWithoutSubKeysOrWithoutAnythingAndNullHandle)
{
    SetString("ValuesOnly", "only", "x");
    AddKey("Empty");

    RegEnumHandle* valuesOnly = OpenEnum(basePath_ + "/ValuesOnly/");
    ASSERT_NE(valuesOnly, nullptr);
    Entry first = Next(valuesOnly);
    EXPECT_EQ(first.result, 1);
    EXPECT_EQ(first.flags, 0u);
    EXPECT_EQ(first.name, "only");

    RegEnumHandle* empty = OpenEnum(basePath_ + "/Empty/");
    ASSERT_NE(empty, nullptr);
    Entry none = Next(empty);
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.flags, 0u);

    Entry null = Next(nullptr);
    EXPECT_EQ(null.result, 0);
    EXPECT_EQ(null.flags, kFlagsUntouched);

    // An open that fails yields no enumeration, and so no entry.
    Entry missing = Next(OpenEnum(basePath_ + "/Missing/"));
    EXPECT_EQ(missing.result, 0);
    EXPECT_EQ(missing.flags, kFlagsUntouched);
}

TEST_F(WinRegistryTest, ValuesStateIsFinalAndAsksForTheNextIndexEveryCall)
{
    SetString("F", "a", "1");
    RegEnumHandle* handle = OpenEnum(basePath_ + "/F/");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Next(handle).result, 1);  // value 0
    EXPECT_EQ(Next(handle).result, 0);  // value 1: none yet

    // Added after the end: the sub-keys are never reached, not even the one
    // at the index the sub-key phase would ask for next, and of the two
    // values at indices 1 and 2 only the one at 2 is asked for.
    AddKey("F\\Late1");
    AddKey("F\\Late2");
    AddKey("F\\Late3");
    SetString("F", "b", "2");
    SetString("F", "c", "3");
    Entry late = Next(handle);
    EXPECT_EQ(late.result, 1);
    EXPECT_EQ(late.flags, 0u);
    EXPECT_TRUE(late.name == "b" || late.name == "c") << late.name;
    Entry end = Next(handle);
    EXPECT_EQ(end.result, 0);
    EXPECT_EQ(end.flags, 0u);
}

TEST_F(WinRegistryTest, EntriesThatDoNotFitAreStillReturned)
{
    AddKey("M\\LongSubKeyName");
    SetString("M", "LongValueName", "small");
    std::vector<unsigned char> big(REG_VALUE_DATA_SIZE + 1000, 0x42);
    SetValue("M", "big", REG_BINARY, big.data(), (DWORD)big.size());

    // Two names that do not fit 4 characters and "big", which fits 4 with
    // its terminator: the first two come back empty, never stale or cut.
    // The order of values is the registry's own.
    RegEnumHandle* narrow = OpenEnum(basePath_ + "/M/");
    ASSERT_NE(narrow, nullptr);
    std::vector<Entry> entries = EnumerateAll(narrow, 4);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].flags, 1u);
    EXPECT_EQ(entries[0].name, "");
    EXPECT_EQ(ValueNames(entries), (std::multiset<std::string>{"", "big"}));

    // The data of "big" does not fit the enumeration's data area, but its
    // name is whole.
    RegEnumHandle* wide = OpenEnum(basePath_ + "/M/");
    ASSERT_NE(wide, nullptr);
    entries = EnumerateAll(wide);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "LongSubKeyName");
    EXPECT_EQ(entries[0].flags, 1u);
    EXPECT_EQ(ValueNames(entries), (std::multiset<std::string>{"LongValueName", "big"}));
}

TEST_F(WinRegistryTest, NamesOneCharacterTooLongComeBackEmptyBetweenOthers)
{
    // The tool's name array holds 1023 characters and the terminator.
    const std::string fits(kNameSize - 1, 'f');
    const std::string tooLong(kNameSize, 'l');
    SetString("M", "a.X", "1");
    SetString("M", tooLong.c_str(), "2");
    SetString("M", fits.c_str(), "3");
    SetString("M", "b.Y", "4");

    RegEnumHandle* handle = OpenEnum(basePath_ + "/M/");
    ASSERT_NE(handle, nullptr);
    std::vector<Entry> entries = EnumerateAll(handle);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(ValueNames(entries), (std::multiset<std::string>{"a.X", "", fits, "b.Y"}));
}

TEST_F(WinRegistryTest, OpenNamesTheKeyByItsSubKeyAlone)
{
    AddKey("A\\B\\C");
    SetString("A\\B", "v", "x");

    struct Row {
        std::string path;
        std::set<std::string> subKeys;
    };
    const Row kRows[] = {
        {basePath_ + "/A/B/", {"C"}},
        {basePath_ + "/A/B/v", {"C"}},
        {basePath_ + "/A/B", {"B"}},  // B is taken as a value name and dropped
        {basePath_ + "/A/", {"B"}},
        {"/" + basePath_ + "/A\\B/", {"C"}},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.path);
        RegEnumHandle* handle = OpenEnum(row.path);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(Names(EnumerateAll(handle), 1), row.subKeys);
    }

    const std::string kRefused[] = {
        basePath_ + "/Missing/",
        basePath_ + "/A/Missing/",
        "HKEY_PERFORMANCE_DATA/",
        "HKEY_USER/" + baseName_ + "/",
        baseName_ + "/A/",
        "",
        "/",
    };
    for (const std::string& path : kRefused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(OpenEnum(path), nullptr);
    }
}

TEST_F(WinRegistryTest, RecordIsATrackedBlockWhosePathTextsStayValid)
{
    SetString("R", "val", "x");
    RegEnumHandle* handle = OpenEnum(basePath_ + "/R/val");
    ASSERT_NE(handle, nullptr);
    RegEnumHandle* other = OpenEnum(basePath_ + "/");  // reuses the stack of the first open
    ASSERT_NE(other, nullptr);
    ASSERT_NE(handle->subKey, nullptr);
    EXPECT_EQ(std::string(handle->subKey), baseName_ + "\\R");
    ASSERT_NE(handle->valueName, nullptr);
    EXPECT_STREQ(handle->valueName, "val");
    EXPECT_EQ(std::string(other->subKey), baseName_);
    EXPECT_STREQ(other->valueName, "");

    RegEnumHandle* rootItself = OpenEnum("HKEY_CURRENT_USER");
    ASSERT_NE(rootItself, nullptr);
    EXPECT_EQ(rootItself->subKey, nullptr);
    EXPECT_EQ(rootItself->valueName, nullptr);

    // The tag names this library by the file its reports carry.
    RegOpenEnum(NULL);
    ASSERT_EQ(AssertRecorder::Count(), 1);
    const std::string file = AssertRecorder::Last().file;
    const MemBlockHeader* header =
        (const MemBlockHeader*)((const char*)handle - sizeof(MemBlockHeader));
    EXPECT_EQ(header->guard, MEM_GUARD);
    EXPECT_EQ(std::string(header->tag).substr(0, file.size()), file);
    EXPECT_GE(header->dataSize, sizeof(RegEnumHandle));
}

/* Stands in for a heap that has run dry. */
void* NoHeap(size_t)
{
    return NULL;
}

TEST_F(WinRegistryTest, OpenWithoutARecordReturnsNull)
{
    MemHeapFunc savedHeap = g_memHeapAlloc;
    g_memHeapAlloc = NoHeap;
    RegEnumHandle* handle = RegOpenEnum((basePath_ + "/").c_str());
    g_memHeapAlloc = savedHeap;
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(AssertRecorder::Count(), 1);
    EXPECT_EQ(AssertRecorder::Last().expr, "q");
}

// ------------------------------------------------------------------ the "*" rule

/*
 * A sub-key of exactly "*" stands for the root itself when enumerating, and
 * for the key named "*" when reading. The rows under the root use
 * HKEY_CURRENT_USER\*, made for the test; the rule is the same for every
 * root.
 */
TEST_F(WinRegistryTest, StarSubKeyEnumeratesTheRootButReadsTheStarKey)
{
    if (!MakeStarKey())
        GTEST_SKIP() << "HKEY_CURRENT_USER\\* exists already";
    SetValueUnder(HKEY_CURRENT_USER, "*", NULL, REG_SZ, "star-default", 13);
    SetValueUnder(HKEY_CURRENT_USER, "*", "x", REG_SZ, "star-x", 7);
    SetValueUnder(HKEY_CURRENT_USER, "*\\StarChild", NULL, REG_NONE, NULL, 0, false);
    SetString("A\\*", NULL, "a-star-default");
    AddKey("A\\*\\InsideStar");
    AddKey("A\\Sibling");

    enum Enumerates { kRoot, kAStar };
    struct Row {
        std::string path;
        Enumerates enumerates;
        const char* reads;
    };
    const Row kRows[] = {
        {"HKEY_CURRENT_USER/*", kRoot, "star-default"},
        {"HKEY_CURRENT_USER/*/", kRoot, "star-default"},
        {"HKEY_CURRENT_USER/*/x", kRoot, "star-x"},
        {basePath_ + "/A/*/", kAStar, "a-star-default"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.path);
        char buffer[kNameSize];
        EXPECT_EQ(ReadString(row.path, buffer, sizeof buffer), (int)strlen(row.reads) + 1);
        EXPECT_STREQ(buffer, row.reads);

        RegEnumHandle* handle = OpenEnum(row.path);
        ASSERT_NE(handle, nullptr);
        std::set<std::string> subKeys = Names(EnumerateAll(handle), 1);
        if (row.enumerates == kRoot) {
            EXPECT_EQ(subKeys.count(baseName_), 1u);
            EXPECT_EQ(subKeys.count("*"), 1u);
            EXPECT_EQ(subKeys.count("StarChild"), 0u);
        } else {
            EXPECT_EQ(subKeys, std::set<std::string>{"InsideStar"});
        }
    }

    // Only a whole sub-key of "*" counts.
    const std::string kNotTheRule[] = {"HKEY_CURRENT_USER/**/", "HKEY_CURRENT_USER/*x/",
                                       basePath_ + "/*/"};
    for (const std::string& path : kNotTheRule) {
        SCOPED_TRACE(path);
        EXPECT_EQ(OpenEnum(path), nullptr);
    }
}

TEST_F(WinRegistryTest, StarUnderTheClassesRootEnumeratesTheClassesRoot)
{
    RegEnumHandle* star = OpenEnum("HKEY_CLASSES_ROOT/*");
    RegEnumHandle* root = OpenEnum("HKEY_CLASSES_ROOT/");
    ASSERT_NE(star, nullptr);
    ASSERT_NE(root, nullptr);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        Entry a = Next(star);
        Entry b = Next(root);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.flags, b.flags);
        EXPECT_EQ(a.name, b.name);
    }
}

}  // namespace
