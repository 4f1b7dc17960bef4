/*
 * The Linux registry store through the Win32 functions: Windows' statuses
 * and orders, the access rule, files that are not a store, and several
 * processes writing, reading and dying at once. Every test has its own
 * directory and store file, named by TAVRIN_REGISTRY; stores are seeded
 * through the Win32 functions.
 */
#include <gtest/gtest.h>

#include "Platform.h"
#include "posix/SqliteStore.h"
#include "support/TestBytes.h"
#include "support/TestEnv.h"
#include "support/TestFiles.h"
#include "support/TestProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const DWORD kNameSize = 512;
const DWORD kDataSize = 4096;

using testsupport::HexList;
using testsupport::ReadBytes;
using testsupport::Sz;
using testsupport::Utf16Le;
using testsupport::WriteBytes;

LONG Open(HKEY root, const char* subKey, REGSAM access, HKEY* key)
{
    *key = nullptr;
    return RegOpenKeyExA(root, subKey, 0, access, key);
}

LONG Create(HKEY root, const char* subKey, HKEY* key, DWORD* disposition = nullptr)
{
    *key = nullptr;
    return RegCreateKeyExA(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key,
                           disposition);
}

LONG Set(HKEY key, const char* name, DWORD type, const std::string& data)
{
    return RegSetValueExA(key, name, 0, type, (const BYTE*)data.data(), (DWORD)data.size());
}

// Creates root\subKey and sets one value in it.
LONG CreateWithValue(HKEY root, const char* subKey, const char* name, DWORD type, const std::string& data)
{
    HKEY key;
    LONG status = Create(root, subKey, &key);
    if (status != ERROR_SUCCESS)
        return status;
    status = Set(key, name, type, data);
    RegCloseKey(key);
    return status;
}

struct Data {
    LONG status = -1;
    DWORD type = 0;
    std::string bytes;
};

// The value name of root\subKey, or the status that kept it from being read.
Data Query(HKEY root, const char* subKey, const char* name)
{
    Data d;
    HKEY key;
    d.status = Open(root, subKey, KEY_READ, &key);
    if (d.status != ERROR_SUCCESS)
        return d;
    std::vector<BYTE> buffer(kDataSize);
    DWORD size = kDataSize;
    d.status = RegQueryValueExA(key, name, nullptr, &d.type, buffer.data(), &size);
    if (d.status == ERROR_SUCCESS)
        d.bytes.assign((const char*)buffer.data(), size);
    RegCloseKey(key);
    return d;
}

void ExpectValue(HKEY root, const char* subKey, const char* name, DWORD type, const std::string& bytes)
{
    SCOPED_TRACE(std::string(subKey) + " : " + (name ? name : "(default)"));
    Data d = Query(root, subKey, name);
    ASSERT_EQ(ERROR_SUCCESS, d.status);
    EXPECT_EQ(type, d.type);
    EXPECT_EQ(HexList(bytes), HexList(d.bytes));
}

std::vector<std::string> SubKeyNames(HKEY key)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; i++) {
        char name[kNameSize];
        DWORD chars = kNameSize;
        if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, chars);
    }
    return names;
}

std::vector<std::string> ValueNames(HKEY key)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; i++) {
        char name[kNameSize];
        DWORD chars = kNameSize;
        if (RegEnumValueA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, chars);
    }
    return names;
}

// Collects what the process writes to standard error while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const fs::path& file) : file_(file)
    {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { Stop(); }
    std::string Stop()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return ReadBytes(file_);
    }

private:
    fs::path file_;
    int saved_ = -1;
};

// Waits for a child and returns its exit code, or 128 + the signal that ended it.
int WaitChild(pid_t pid)
{
    return testsupport::WaitExitCode(pid);
}

using EnvVar = testsupport::SavedEnv;

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testsupport::MakeTempDir("regstore");
        ASSERT_FALSE(dir_.empty());
        UseStore(dir_ / "registry.db");
    }

    void TearDown() override
    {
        std::error_code ec;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    void UseStore(const fs::path& file)
    {
        store_ = file;
        setenv("TAVRIN_REGISTRY", store_.c_str(), 1);
    }

    // Points the layer at a copy of the store, so that it reads the file anew.
    // The write-ahead log comes along: what it holds is the store's too.
    void ReloadFromCopy()
    {
        fs::path copy = dir_ / ("copy" + std::to_string(++copies_) + ".db");
        fs::copy_file(store_, copy);
        std::error_code none;
        fs::copy_file(store_.string() + "-wal", copy.string() + "-wal", none);
        UseStore(copy);
    }

    // Files in the test's directory that are neither a database the test
    // made, with the write-ahead log and index SQLite keeps beside it, nor
    // the test's own capture of standard error: a journal left behind, or
    // any file of the layer's own.
    std::vector<std::string> StrayFiles() const
    {
        std::vector<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
            std::string name = e.path().filename().string();
            bool database = false;
            for (const char* end : {".db", ".db-wal", ".db-shm"}) {
                size_t n = strlen(end);
                database = database || (name.size() > n && name.compare(name.size() - n, n, end) == 0);
            }
            if (e.is_regular_file() && !database && name != "stderr.txt")
                found.push_back(name);
        }
        return found;
    }

    EnvVar savedRegistry_{"TAVRIN_REGISTRY"};
    fs::path dir_;
    fs::path store_;
    int copies_ = 0;
};

// ---------------------------------------------------------------- the store file

TEST_F(RegistryStoreTest, MissingOrEmptyFileIsAnEmptyRegistry)
{
    for (const char* content : {(const char*)nullptr, ""}) {
        SCOPED_TRACE(content ? "file of no bytes" : "no file");
        UseStore(dir_ / ("empty" + std::to_string(content ? strlen(content) : 99) + ".db"));
        if (content)
            WriteBytes(store_, content);
        HKEY key;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ, &key));
        ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_ALL_ACCESS, &key));
        char name[kNameSize];
        DWORD chars = kNameSize;
        EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
        RegCloseKey(key);
        EXPECT_EQ(content != nullptr, fs::exists(store_)) << "reading must not make the file";
    }
}

// ---------------------------------------------------------------- Windows semantics

TEST_F(RegistryStoreTest, NamesIgnoreCaseAndKeepTheirOwn)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "Hal.Control", "Name", REG_SZ, Sz("first")));
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "software\\CLASSES\\HAL.CONTROL", KEY_ALL_ACCESS, &key));
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "NAME", REG_SZ, Sz("second")));
    EXPECT_EQ(std::vector<std::string>{"Name"}, ValueNames(key));
    RegCloseKey(key);
    ExpectValue(HKEY_CLASSES_ROOT, "hal.control", "nAmE", REG_SZ, Sz("second"));

    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CLASSES_ROOT, "HAL.control", &key, &disposition));
    EXPECT_EQ((DWORD)REG_OPENED_EXISTING_KEY, disposition);
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_READ, &key));
    EXPECT_EQ(std::vector<std::string>{"Hal.Control"}, SubKeyNames(key));
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, EnumerationOrder)
{
    // Upper-case folding puts '_' and '[' after the letters; lower-case
    // folding or plain bytes would not.
    const char* const created[] = {"b", "A", "_x", "a_", "Z", "[", "ab"};
    const std::vector<std::string> sorted = {"A", "ab", "a_", "b", "Z", "[", "_x"};
    const char* const valueNames[] = {"zeta", "Alpha", "", "mid"};
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, "Order", &key));
    for (const char* name : created) {
        HKEY sub;
        ASSERT_EQ(ERROR_SUCCESS, Create(key, name, &sub));
        RegCloseKey(sub);
    }
    for (const char* name : valueNames)
        ASSERT_EQ(ERROR_SUCCESS, Set(key, name, REG_SZ, Sz(name)));
    RegCloseKey(key);

    for (const char* when : {"as made", "after a reload"}) {
        SCOPED_TRACE(when);
        ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Order", KEY_READ, &key));
        EXPECT_EQ(sorted, SubKeyNames(key));
        EXPECT_EQ(std::vector<std::string>(valueNames, valueNames + 4), ValueNames(key));
        RegCloseKey(key);
        ReloadFromCopy();
    }
}

TEST_F(RegistryStoreTest, QueryValueReportsSizesAsWindowsDoes)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q", nullptr, REG_SZ, Sz("abc")));
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q", KEY_ALL_ACCESS, &key));
    struct Row {
        const char* name;
        bool withBuffer;
        DWORD size;
        LONG status;
        DWORD sizeAfter;
    };
    const Row rows[] = {
        {"size only", false, 0, ERROR_SUCCESS, 4},
        {"exact buffer", true, 4, ERROR_SUCCESS, 4},
        {"large buffer", true, 64, ERROR_SUCCESS, 4},
        {"one byte short", true, 3, ERROR_MORE_DATA, 4},
        {"no room", true, 0, ERROR_MORE_DATA, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BYTE buffer[64];
        memset(buffer, 'x', sizeof buffer);
        DWORD type = 0;
        DWORD size = row.size;
        EXPECT_EQ(row.status, RegQueryValueExA(key, nullptr, nullptr, &type, row.withBuffer ? buffer : nullptr, &size));
        EXPECT_EQ(row.sizeAfter, size);
        EXPECT_EQ((DWORD)REG_SZ, type);
        if (row.status == ERROR_SUCCESS && row.withBuffer) {
            EXPECT_EQ(0, memcmp(buffer, "abc", 4));
        }
    }
    DWORD size = 64;
    BYTE buffer[64];
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "", nullptr, nullptr, buffer, &size)) << "no type asked";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "missing", nullptr, nullptr, buffer, &size));

    // The bytes given are the bytes kept: no terminator is added.
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "bare", REG_SZ, "abc"));
    size = 64;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "bare", nullptr, nullptr, buffer, &size));
    EXPECT_EQ(3u, size);
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, EnumerationReportsSizesAsWindowsDoes)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CURRENT_USER, "E\\abc", "x", REG_SZ, Sz("1")));
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "E", KEY_ALL_ACCESS, &key));
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "name1", REG_BINARY, "0123456789"));

    char name[16];
    DWORD chars = 3;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
    chars = 4;
    char cls[8] = "junk";
    DWORD clsChars = sizeof cls;
    FILETIME written = {0, 0};
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key, 0, name, &chars, nullptr, cls, &clsChars, &written));
    EXPECT_STREQ("abc", name);
    EXPECT_EQ(3u, chars);
    EXPECT_STREQ("", cls);
    EXPECT_EQ(0u, clsChars);
    EXPECT_NE(0u, written.dwHighDateTime);
    chars = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr));

    BYTE data[16];
    DWORD type = 0;
    DWORD size = sizeof data;
    chars = 5;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 0, name, &chars, nullptr, &type, data, &size)) << "name";
    // A name that fits is given even when the data does not.
    memset(name, 0, sizeof name);
    chars = 6;
    size = 4;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 0, name, &chars, nullptr, &type, data, &size));
    EXPECT_STREQ("name1", name);
    EXPECT_EQ(5u, chars);
    EXPECT_EQ(10u, size);
    EXPECT_EQ((DWORD)REG_BINARY, type);
    chars = 6;
    size = 10;
    EXPECT_EQ(ERROR_SUCCESS, RegEnumValueA(key, 0, name, &chars, nullptr, &type, data, &size));
    EXPECT_EQ(0, memcmp(data, "0123456789", 10));
    chars = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueA(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, DeletionAsWindowsDoesIt)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CURRENT_USER, "D\\Tree\\Leaf", "v", REG_SZ, Sz("1")));
    HKEY leaf;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "D\\Tree\\Leaf", KEY_ALL_ACCESS, &leaf));

    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, "D\\Tree")) << "has a sub-key";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(HKEY_CURRENT_USER, "D\\None"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(leaf, "none"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, "")) << "a root key stays";
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CURRENT_USER, "d\\TREE"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeA(HKEY_CURRENT_USER, "D\\Tree"));

    // The old handle names a deleted key, even once one of that name is back.
    HKEY again;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, "D\\Tree\\Leaf", &again));
    DWORD size = 0;
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(leaf, "v", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_KEY_DELETED, Set(leaf, "v", REG_SZ, Sz("2")));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(leaf));
    RegCloseKey(again);

    // A null sub-key empties the key itself.
    HKEY d;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "D", KEY_ALL_ACCESS, &d));
    ASSERT_EQ(ERROR_SUCCESS, Set(d, "v", REG_SZ, Sz("1")));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(d, nullptr));
    EXPECT_TRUE(SubKeyNames(d).empty());
    EXPECT_TRUE(ValueNames(d).empty());
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(d, ""));
    RegCloseKey(d);
    HKEY gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, "D", KEY_READ, &gone));
    ReloadFromCopy();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, "D", KEY_READ, &gone)) << "in the file too";
}

TEST_F(RegistryStoreTest, ClassesRootIsTheMachineClasses)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "a.One", nullptr, REG_SZ, Sz("1")));
    ASSERT_EQ(ERROR_SUCCESS,
              CreateWithValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\b.Two", nullptr, REG_SZ, Sz("2")));
    ExpectValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\a.One", nullptr, REG_SZ, Sz("1"));
    ExpectValue(HKEY_CLASSES_ROOT, "b.Two", nullptr, REG_SZ, Sz("2"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CLASSES_ROOT, "b.Two"));
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", KEY_READ, &key));
    EXPECT_EQ(std::vector<std::string>{"a.One"}, SubKeyNames(key));
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, HandlesRejectedOrLimitedByTheirRights)
{
    HKEY key;
    EXPECT_EQ(ERROR_INVALID_HANDLE, Open(HKEY_PERFORMANCE_DATA, "", KEY_READ, &key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Open((HKEY)(uintptr_t)0x1234567, "", KEY_READ, &key));
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, "R", &key));
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Set(key, "v", REG_SZ, Sz("1")));

    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "R", KEY_READ, &key));
    EXPECT_EQ(ERROR_ACCESS_DENIED, Set(key, "v", REG_SZ, Sz("1")));
    HKEY sub;
    EXPECT_EQ(ERROR_ACCESS_DENIED, Create(key, "Sub", &sub));
    RegCloseKey(key);
}

// RegDeleteTreeA asks of its handle what Windows asks: DELETE, and the
// rights to enumerate sub-keys and to read values.
TEST_F(RegistryStoreTest, DeleteTreeNeedsTheRightsWindowsAsks)
{
    struct Row {
        const char* name;
        REGSAM access;
        LONG status;
    };
    const Row rows[] = {
        {"KEY_READ", KEY_READ, ERROR_ACCESS_DENIED},
        {"KEY_WRITE", KEY_WRITE, ERROR_ACCESS_DENIED},
        {"DELETE alone", DELETE, ERROR_ACCESS_DENIED},
        {"DELETE and enumerate", DELETE | KEY_ENUMERATE_SUB_KEYS, ERROR_ACCESS_DENIED},
        {"DELETE, enumerate and query", DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, ERROR_SUCCESS},
        {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, ERROR_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* subKey : {"Sub", (const char*)nullptr}) {
            SCOPED_TRACE(subKey ? "a sub-key" : "the key itself");
            ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CURRENT_USER, "T\\Sub\\Leaf", "v", REG_SZ, Sz("1")));
            HKEY key;
            ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "T", row.access, &key));
            EXPECT_EQ(row.status, RegDeleteTreeA(key, subKey));
            RegCloseKey(key);
            Data d = Query(HKEY_CURRENT_USER, "T\\Sub\\Leaf", "v");
            EXPECT_EQ(row.status == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS, d.status);
        }
    }
}

// Enumeration by index, in the orders callers use: straight through,
// asking one index again, skipping about, and deleting index 0 until
// none is left.
TEST_F(RegistryStoreTest, EnumerationByIndexInAnyOrder)
{
    std::vector<std::string> names;
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, "Many", &key));
    for (int i = 0; i < 12; i++) {
        char name[8];
        snprintf(name, sizeof name, "k%02d", i);
        names.push_back(name);
        HKEY sub;
        ASSERT_EQ(ERROR_SUCCESS, Create(key, name, &sub));
        RegCloseKey(sub);
        ASSERT_EQ(ERROR_SUCCESS, Set(key, name, REG_DWORD, std::string((const char*)&i, 4)));
    }
    const DWORD order[] = {0, 1, 1, 2, 7, 3, 11, 12, 5, 0, 13, 6};
    for (DWORD index : order) {
        SCOPED_TRACE("index " + std::to_string(index));
        char name[kNameSize];
        DWORD chars = kNameSize;
        LONG status = RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        BYTE data[4];
        DWORD size = sizeof data;
        char valueName[kNameSize];
        DWORD valueChars = kNameSize;
        LONG valueStatus = RegEnumValueA(key, index, valueName, &valueChars, nullptr, nullptr, data, &size);
        if (index >= names.size()) {
            EXPECT_EQ(ERROR_NO_MORE_ITEMS, status);
            EXPECT_EQ(ERROR_NO_MORE_ITEMS, valueStatus);
            continue;
        }
        ASSERT_EQ(ERROR_SUCCESS, status);
        EXPECT_EQ(names[index], std::string(name, chars));
        ASSERT_EQ(ERROR_SUCCESS, valueStatus);
        EXPECT_EQ(names[index], std::string(valueName, valueChars));
        EXPECT_EQ(index, (DWORD)(data[0] | data[1] << 8));
    }

    // Index 0 again after each deletion is the next name each time.
    std::vector<std::string> deleted;
    for (int guard = 0; guard < 100; guard++) {
        char name[kNameSize];
        DWORD chars = kNameSize;
        if (RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        deleted.emplace_back(name, chars);
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(key, name));
    }
    EXPECT_EQ(names, deleted);
    for (int guard = 0; guard < 100; guard++) {
        char name[kNameSize];
        DWORD chars = kNameSize;
        if (RegEnumValueA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, name));
    }
    EXPECT_TRUE(ValueNames(key).empty());
    RegCloseKey(key);
}

// A handle keeps its key across another process's changes, and a change
// made through it keeps theirs.
TEST_F(RegistryStoreTest, HandlesSurviveChangesByOtherProcesses)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", "mine", REG_SZ, Sz("1")));
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "hal.Control", KEY_ALL_ACCESS, &key));
    HKEY doomed;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "doomed.Control\\Sub", "v", REG_SZ, Sz("1")));
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "doomed.Control\\Sub", KEY_ALL_ACCESS, &doomed));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        LONG a = CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", "theirs", REG_SZ, Sz("2"));
        LONG b = CreateWithValue(HKEY_CLASSES_ROOT, "aaa.Before", nullptr, REG_SZ, Sz("3"));
        LONG c = RegDeleteTreeA(HKEY_CLASSES_ROOT, "doomed.Control");
        LONG d = CreateWithValue(HKEY_CLASSES_ROOT, "doomed.Control\\Sub", "v", REG_SZ, Sz("again"));
        _exit(a == ERROR_SUCCESS && b == ERROR_SUCCESS && c == ERROR_SUCCESS && d == ERROR_SUCCESS ? 0 : 1);
    }
    ASSERT_EQ(0, WaitChild(pid));
    // Deleted by the other process: a key of the same name is not this one.
    DWORD size = 0;
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(doomed, "v", nullptr, nullptr, nullptr, &size));
    RegCloseKey(doomed);

    ASSERT_EQ(ERROR_SUCCESS, Set(key, "later", REG_SZ, Sz("4")));
    EXPECT_EQ((std::vector<std::string>{"mine", "theirs", "later"}), ValueNames(key));
    ReloadFromCopy();
    ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", "theirs", REG_SZ, Sz("2"));
    ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", "later", REG_SZ, Sz("4"));
    ExpectValue(HKEY_CLASSES_ROOT, "aaa.Before", nullptr, REG_SZ, Sz("3"));
    RegCloseKey(key);
}

// ---------------------------------------------------------------- the access rule

struct AccessSetup {
    std::string store;          // an existing store the process cannot write
    std::string missingInDeny;  // a store path in a directory it cannot write
    std::string missingInAllow; // a store path in a directory it can write
};

// Runs the checks of the access rule; returns what went wrong, one line
// each. Uses no test assertions, so that a child process can run it.
std::string AccessProblems(const AccessSetup& setup)
{
    std::string problems;
    auto expect = [&](const char* what, LONG want, LONG got) {
        if (want != got)
            problems += std::string(what) + ": want " + std::to_string(want) + ", got " + std::to_string(got) + "\n";
    };
    struct Row {
        const char* name;
        REGSAM access;
        LONG status;
    };
    const Row rows[] = {
        {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {"KEY_WRITE", KEY_WRITE, ERROR_ACCESS_DENIED},
        {"KEY_SET_VALUE", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED},
        {"DELETE", DELETE, ERROR_ACCESS_DENIED},
        {"WRITE_DAC", WRITE_DAC, ERROR_ACCESS_DENIED},
        {"KEY_READ", KEY_READ, ERROR_SUCCESS},
        {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, ERROR_SUCCESS},
        {"READ_CONTROL", READ_CONTROL, ERROR_SUCCESS},
    };
    setenv("TAVRIN_REGISTRY", setup.store.c_str(), 1);
    for (const Row& row : rows) {
        HKEY key = nullptr;
        expect(row.name, row.status, RegOpenKeyExA(HKEY_CLASSES_ROOT, "hal.Control", 0, row.access, &key));
        if (key)
            RegCloseKey(key);
    }
    Data d = Query(HKEY_CLASSES_ROOT, "hal.Control", nullptr);
    expect("read the value", ERROR_SUCCESS, d.status);
    if (d.bytes != Sz("v"))
        problems += "read the value: wrong data\n";
    HKEY key = nullptr;
    expect("create, read rights", ERROR_ACCESS_DENIED,
           RegCreateKeyExA(HKEY_CLASSES_ROOT, "new.Key", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr));
    expect("set on a root", ERROR_ACCESS_DENIED, Set(HKEY_CLASSES_ROOT, "v", REG_SZ, Sz("1")));
    expect("delete tree", ERROR_ACCESS_DENIED, RegDeleteTreeA(HKEY_CLASSES_ROOT, "hal.Control"));
    expect("delete key", ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CLASSES_ROOT, "hal.Control"));

    setenv("TAVRIN_REGISTRY", setup.missingInDeny.c_str(), 1);
    key = nullptr;
    expect("missing store, closed directory", ERROR_ACCESS_DENIED,
           RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &key));
    setenv("TAVRIN_REGISTRY", setup.missingInAllow.c_str(), 1);
    expect("missing store, open directory", ERROR_SUCCESS,
           RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &key));
    return problems;
}

// Runs check where no file is writable by its owner alone: in a child
// that has become nobody when the tests run as root (root may write every
// file), else in this process. Returns what check reported; *skipped when
// there is no user to become.
std::string Unprivileged(const std::function<std::string()>& check, bool* skipped)
{
    *skipped = false;
    if (geteuid() != 0)
        return check();
    struct passwd* nobody = getpwnam("nobody");
    if (!nobody) {
        *skipped = true;
        return std::string();
    }
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed\n";
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed\n";
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        if (setgid(gid) != 0 || setuid(uid) != 0)
            report = "cannot become nobody\n";
        else
            report = check();
        ssize_t written = write(fds[1], report.data(), report.size());
        _exit(written == (ssize_t)report.size() ? 0 : 1);
    }
    close(fds[1]);
    std::string report;
    char chunk[512];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        report.append(chunk, (size_t)n);
    close(fds[0]);
    if (WaitChild(pid) != 0)
        report += "the child failed\n";
    return report;
}

// A store that this user may read but not change: the file, or the
// directory that the journal would be made in.
TEST_F(RegistryStoreTest, WriteOpensNeedAWritableStore)
{
    const bool root = geteuid() == 0;
    struct Row {
        const char* name;
        mode_t file;       // as root the checks run as nobody, who owns neither
        mode_t directory;
    };
    const Row rows[] = {
        {"read-only file", root ? (mode_t)0644 : (mode_t)0444, root ? (mode_t)0777 : (mode_t)0700},
        {"read-only directory", root ? (mode_t)0666 : (mode_t)0600, root ? (mode_t)0755 : (mode_t)0500},
    };
    fs::path deny = dir_ / "deny";
    fs::path allow = dir_ / "allow";
    fs::create_directory(deny);
    fs::create_directory(allow);
    chmod(dir_.c_str(), 0755);
    chmod(deny.c_str(), root ? 0755 : 0555);
    chmod(allow.c_str(), 0777);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path home = dir_ / ("home" + std::to_string(&row - rows));
        fs::create_directory(home);
        UseStore(home / "registry.db");
        ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v")));
        std::string before = ReadBytes(store_);
        chmod(store_.c_str(), row.file);
        chmod(home.c_str(), row.directory);
        AccessSetup setup = {store_.string(), (deny / "sub" / "r.db").string(), (allow / "r.db").string()};

        bool skipped;
        std::string problems = Unprivileged([&] { return AccessProblems(setup); }, &skipped);
        if (skipped)
            GTEST_SKIP() << "running as root without a user to drop to";
        EXPECT_EQ("", problems);
        chmod(home.c_str(), 0755);
        EXPECT_EQ(before, ReadBytes(store_));
        EXPECT_EQ((std::vector<std::string>{"registry.db", "registry.db-shm", "registry.db-wal"}),
                  [&] {
                      std::vector<std::string> names;
                      for (const fs::directory_entry& e : fs::directory_iterator(home))
                          names.push_back(e.path().filename().string());
                      std::sort(names.begin(), names.end());
                      return names;
                  }())
            << "nothing made beside the store but the log and index its writer keeps";
    }
    EXPECT_FALSE(fs::exists(deny / "sub"));
}

// A process that holds the store in a read or a change of its own, in a
// forked child (as nobody when the tests run as root, for a read); the
// child stands in it until release is written, and the result pipe then
// says what it saw. What the child does inside is given by hold.
class Holder {
public:
    Holder(const std::string& path, bool changing, const std::function<std::string(regdb::Database&)>& hold)
    {
        if (pipe(ready_) != 0 || pipe(release_) != 0)
            return;
        pid_ = fork();
        if (pid_ != 0) {
            close(ready_[1]);
            close(release_[0]);
            return;
        }
        close(ready_[0]);
        close(release_[1]);
        auto body = [&]() -> std::string {
            regdb::Database db;
            std::string reason;
            if (db.Open(path, changing ? regdb::OpenMode::kWrite : regdb::OpenMode::kRead, &reason) != ERROR_SUCCESS)
                return "open: " + reason;
            if ((changing ? db.Begin() : db.BeginRead()) != ERROR_SUCCESS)
                return "begin: " + db.LastError();
            std::string report = hold(db);
            if (write(ready_[1], "r", 1) != 1)
                return "signal";
            char c;
            while (read(release_[0], &c, 1) < 0 && errno == EINTR) {
            }
            report += hold(db);
            if (changing)
                db.Rollback();
            else if (db.Commit() != ERROR_SUCCESS)
                report += "commit";
            return report;
        };
        std::string report;
        if (changing) {
            report = body();
        } else {
            bool skipped;
            report = Unprivileged(body, &skipped);
        }
        _exit(report.empty() ? 0 : 1);
    }

    // Whether the child stands in its read or change now.
    bool Ready()
    {
        char c;
        return pid_ > 0 && read(ready_[0], &c, 1) == 1;
    }

    // Lets the child go on; its exit code: 0 when hold found nothing wrong.
    int Release()
    {
        if (write(release_[1], "x", 1) != 1)
            return -1;
        close(release_[1]);
        close(ready_[0]);
        return WaitChild(pid_);
    }

private:
    int ready_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// A reader, of any user who may read the store, that holds a read on it
// (as an export does) holds up no change: the change goes through at
// once, and the reader goes on seeing the store as of its read's start.
TEST_F(RegistryStoreTest, AReaderThatHoldsOnHoldsUpNoChange)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v")));
    chmod(dir_.c_str(), 0755);
    chmod(store_.c_str(), 0644);
    for (const char* side : {"-wal", "-shm"})
        chmod((store_.string() + side).c_str(), 0644);
    // What the reader sees in its read: the first key, never the later one.
    Holder reader(store_.string(), false, [](regdb::Database& db) -> std::string {
        regdb::KeyEntry entry;
        regdb::KeyId key = regdb::kTopKey;
        for (const char* name : {"HKEY_LOCAL_MACHINE", "SOFTWARE", "Classes"})
            if (db.FindKey(key, name, &entry) != ERROR_SUCCESS)
                return "no classes\n";
            else
                key = entry.id;
        std::string report;
        if (db.FindKey(key, "hal.Control", &entry) != ERROR_SUCCESS)
            report += "hal.Control missing\n";
        if (db.FindKey(key, "late.Control", &entry) != ERROR_FILE_NOT_FOUND)
            report += "late.Control seen inside the read\n";
        return report;
    });
    ASSERT_TRUE(reader.Ready()) << "the reader never began";

    StderrCapture capture(dir_ / "stderr.txt");
    EXPECT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "late.Control", nullptr, REG_SZ, Sz("late")));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CLASSES_ROOT, "hal.Control"));
    EXPECT_EQ("", capture.Stop());
    EXPECT_EQ(0, reader.Release()) << "the reader saw a change made after its read began";
    ExpectValue(HKEY_CLASSES_ROOT, "late.Control", nullptr, REG_SZ, Sz("late"));
}

// Another process's change that holds on makes a change wait at most the
// busy timeout and fail, keeping nothing of it, and said once; once the
// other is done the change goes through.
TEST_F(RegistryStoreTest, AChangeGivesUpOnAChangeThatHoldsOn)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v")));
    Holder writer(store_.string(), true, [](regdb::Database&) { return std::string(); });
    ASSERT_TRUE(writer.Ready()) << "the other change never began";

    StderrCapture capture(dir_ / "stderr.txt");
    EXPECT_EQ(regdb::kErrorRegistryBusy,
              CreateWithValue(HKEY_CLASSES_ROOT, "late.Control", nullptr, REG_SZ, Sz("late")));
    std::string err = capture.Stop();
    EXPECT_EQ("tavrin: gave up waiting for registry store " + store_.string() +
                  ": other processes held it for more than 5 s; nothing was changed\n",
              err);
    EXPECT_TRUE(PlatformRegistryFailed());

    EXPECT_EQ(0, writer.Release());
    HKEY key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CLASSES_ROOT, "late.Control", KEY_READ, &key)) << "nothing of it kept";
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "late.Control", nullptr, REG_SZ, Sz("late")));
    ExpectValue(HKEY_CLASSES_ROOT, "late.Control", nullptr, REG_SZ, Sz("late"));
    ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v"));
}

// Names of a key with more sub-keys, and more values, than a cursor reads
// at once: each sub-key has a value of the same name. Made in one change
// of the store itself, as thousands of the layer's would each wait for
// the disk. path begins with a stored root key's name.
std::vector<std::string> MakeWideKey(const fs::path& store, std::initializer_list<const char*> path)
{
    std::vector<std::string> names;
    regdb::Database db;
    std::string reason;
    EXPECT_EQ(ERROR_SUCCESS, db.Open(store.string(), regdb::OpenMode::kWrite, &reason)) << reason;
    EXPECT_EQ(ERROR_SUCCESS, db.Begin()) << db.LastError();
    regdb::KeyId key = regdb::kTopKey;
    for (const char* name : path)
        EXPECT_EQ(ERROR_SUCCESS, db.CreateKey(key, name, &key, nullptr)) << name;
    for (size_t i = 0; i < regdb::kCursorBatchRows + 44; i++) {
        char name[16];
        snprintf(name, sizeof name, "n%05zu.Wide", i);
        names.push_back(name);
        regdb::KeyId sub;
        EXPECT_EQ(ERROR_SUCCESS, db.CreateKey(key, name, &sub, nullptr));
        EXPECT_EQ(ERROR_SUCCESS, db.SetValue(key, name, REG_SZ, Sz(name), nullptr));
    }
    EXPECT_EQ(ERROR_SUCCESS, db.Commit()) << db.LastError();
    return names;
}

LONG EnumSubKey(HKEY key, DWORD index, std::string* name)
{
    char text[kNameSize];
    DWORD chars = kNameSize;
    LONG status = RegEnumKeyExA(key, index, text, &chars, nullptr, nullptr, nullptr, nullptr);
    name->assign(text, status ? 0 : chars);
    return status;
}

LONG EnumValue(HKEY key, DWORD index, std::string* name)
{
    char text[kNameSize];
    DWORD chars = kNameSize;
    BYTE data[kDataSize];
    DWORD size = sizeof data;
    LONG status = RegEnumValueA(key, index, text, &chars, nullptr, nullptr, data, &size);
    name->assign(text, status ? 0 : chars);
    return status;
}

// The rest of an enumeration from index, to its end or to index limit,
// so that one that never ends fails instead of running on.
std::vector<std::string> EnumFrom(LONG (*enumerate)(HKEY, DWORD, std::string*), HKEY key, DWORD index,
                                  DWORD limit, LONG* last)
{
    std::vector<std::string> names;
    std::string name;
    while (index <= limit && (*last = enumerate(key, index++, &name)) == ERROR_SUCCESS)
        names.push_back(name);
    return names;
}

// A forked child's exit code for a status: 0 for success, else the low
// byte (170 for ERROR_BUSY, a read that held the store past the busy
// timeout), never 0.
int ExitCodeOf(LONG status)
{
    if (status == ERROR_SUCCESS)
        return 0;
    return (status & 0xFF) ? (int)(status & 0xFF) : 1;
}

// A change in a forked child; gives back the child's exit code.
int ChangeInChild(const char* subKey)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(ExitCodeOf(CreateWithValue(HKEY_LOCAL_MACHINE, subKey, "made", REG_SZ, Sz(subKey))));
    return pid < 0 ? -1 : WaitChild(pid);
}

// A process that stands half way through an enumeration, as the tool's
// lookup does until it exits, holds no read on the store: another
// process's change goes through, and the enumeration then goes on where
// it stood.
TEST_F(RegistryStoreTest, AnEnumerationHalfWayHoldsUpNoChange)
{
    const std::vector<std::string> names = MakeWideKey(store_, {"HKEY_CURRENT_USER", "Wide"});
    struct Row {
        const char* kind;
        LONG (*enumerate)(HKEY, DWORD, std::string*);
    };
    const Row rows[] = {{"sub-keys", EnumSubKey}, {"values", EnumValue}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Wide", KEY_READ, &key));
        std::string name;
        ASSERT_EQ(ERROR_SUCCESS, row.enumerate(key, 0, &name));
        EXPECT_EQ(names[0], name);
        ASSERT_EQ(ERROR_SUCCESS, row.enumerate(key, 1, &name));
        EXPECT_EQ(names[1], name);

        std::string other = std::string("SOFTWARE\\Other\\") + row.kind;
        EXPECT_EQ(0, ChangeInChild(other.c_str())) << "the child's change failed with this status";

        LONG last;
        std::vector<std::string> rest = EnumFrom(row.enumerate, key, 2, (DWORD)names.size(), &last);
        EXPECT_EQ(ERROR_NO_MORE_ITEMS, last);
        EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()), rest);
        ExpectValue(HKEY_LOCAL_MACHINE, other.c_str(), "made", REG_SZ, Sz(other.c_str()));

        // Indices either side of a batch's end, back and forth.
        const size_t batch = regdb::kCursorBatchRows;
        for (size_t index : {batch, batch - 1, batch + 1, batch + 43, (size_t)0, batch - 1, batch + 44}) {
            SCOPED_TRACE("index " + std::to_string(index));
            LONG status = row.enumerate(key, (DWORD)index, &name);
            if (index >= names.size()) {
                EXPECT_EQ(ERROR_NO_MORE_ITEMS, status);
                continue;
            }
            ASSERT_EQ(ERROR_SUCCESS, status);
            EXPECT_EQ(names[index], name);
        }
        RegCloseKey(key);
    }
}

// Two lookups of the tool at once, each standing half way through the
// classes' sub-keys while the other changes the store, as two
// unregistrations do: neither change waits for the other's read.
TEST_F(RegistryStoreTest, TwoLookupsHalfWayLetEachOthersChangesThrough)
{
    const int kEnumerationWentWrong = 254;
    const std::vector<std::string> names = MakeWideKey(store_, {"HKEY_LOCAL_MACHINE", "SOFTWARE", "Classes"});
    int ready[2];
    int go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    HKEY classes;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_READ, &classes));
    std::string name;
    ASSERT_EQ(ERROR_SUCCESS, EnumSubKey(classes, 0, &name));
    ASSERT_EQ(ERROR_SUCCESS, EnumSubKey(classes, 1, &name));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        HKEY mine;
        std::string first;
        int failed = Open(HKEY_CLASSES_ROOT, "", KEY_READ, &mine) != ERROR_SUCCESS ||
                     EnumSubKey(mine, 0, &first) != ERROR_SUCCESS || EnumSubKey(mine, 1, &first) != ERROR_SUCCESS;
        char c = 'r';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        LONG status = CreateWithValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Child", "made", REG_SZ, Sz("child"));
        LONG last;
        std::vector<std::string> rest = EnumFrom(EnumSubKey, mine, 2, (DWORD)names.size(), &last);
        failed |= last != ERROR_NO_MORE_ITEMS || rest != std::vector<std::string>(names.begin() + 2, names.end());
        _exit(status != ERROR_SUCCESS ? ExitCodeOf(status) : failed ? kEnumerationWentWrong : 0);
    }
    close(ready[1]);
    close(go[0]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1)) << "the child never stood half way";
    EXPECT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent", "made", REG_SZ, Sz("parent")));
    ASSERT_EQ(1, write(go[1], "x", 1));
    close(go[1]);
    close(ready[0]);
    EXPECT_EQ(0, WaitChild(pid)) << "the child's change failed with this status, or its enumeration went wrong ("
                                 << kEnumerationWentWrong << ")";

    LONG last;
    std::vector<std::string> rest = EnumFrom(EnumSubKey, classes, 2, (DWORD)names.size(), &last);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, last);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()), rest);
    ExpectValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Child", "made", REG_SZ, Sz("child"));
    ExpectValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent", "made", REG_SZ, Sz("parent"));
    RegCloseKey(classes);
}

// ---------------------------------------------------------------- files that are not a store

// A store made through the Win32 functions, as the source of damaged copies.
fs::path MakeSoundStore(const fs::path& path)
{
    setenv("TAVRIN_REGISTRY", path.c_str(), 1);
    for (int i = 0; i < 40; i++) {
        std::string progId = "p" + std::to_string(i) + ".Control";
        CreateWithValue(HKEY_CLASSES_ROOT, progId.c_str(), nullptr, REG_SZ, Sz(std::string(200, 'x').c_str()));
    }
    return path;
}

TEST_F(RegistryStoreTest, NotAStoreIsReportedOnceAndLeftAsItWas)
{
    const fs::path sound = MakeSoundStore(dir_ / "sound.db");
    const std::string soundBytes = ReadBytes(sound);
    ASSERT_GT(soundBytes.size(), 4096u * 3);
    const size_t pageSize = ((unsigned char)soundBytes[16] << 8) | (unsigned char)soundBytes[17];
    ASSERT_EQ(0u, soundBytes.size() % pageSize);

    const std::string export5 = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CLASSES_ROOT\\a.B]\r\n@=\"x\"\r\n";
    std::string random(8192, '\0');
    std::mt19937 gen(7);
    for (char& c : random)
        c = (char)(gen() & 0xFF);
    std::string damaged = soundBytes;
    for (size_t i = pageSize; i < damaged.size(); i++)
        damaged[i] = (char)0xA5;
    std::string newer = soundBytes;
    newer[63] = (char)(newer[63] + 1);  // user_version, the schema's, big-endian at offset 60
    // One byte of the schema's text: the column name becomes nbme, which
    // SQLite takes as it is and every statement of the store then fails on.
    std::string renamed = soundBytes;
    size_t column = renamed.find("name TEXT NOT NULL, id INTEGER");
    EXPECT_NE(std::string::npos, column);
    if (column != std::string::npos)
        renamed[column + 1] = 'b';

    enum class Kind { kFile, kFifo, kDirectory, kLinkToDevice };
    struct Row {
        const char* name;
        Kind kind;
        std::string bytes;
        const char* reason;  // what the message says why
    };
    const Row rows[] = {
        {"registry editor export", Kind::kFile, export5, "bring it in with `tavrin-store import`"},
        {"export in UTF-16", Kind::kFile, "\xFF\xFE" + Utf16Le(export5), "bring it in with `tavrin-store import`"},
        {"REGEDIT4 file", Kind::kFile, "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n", "bring it in with `tavrin-store import`"},
        {"random bytes", Kind::kFile, random, "not a registry store"},
        {"cut short", Kind::kFile, soundBytes.substr(0, soundBytes.size() - pageSize / 2), "cut short"},
        {"cut at a page", Kind::kFile, soundBytes.substr(0, 2 * pageSize), "cut short"},
        {"header only", Kind::kFile, soundBytes.substr(0, 60), "cut short"},
        {"damaged pages", Kind::kFile, damaged, "damaged"},
        {"newer schema", Kind::kFile, newer, "newer version"},
        {"schema text changed", Kind::kFile, renamed, "damaged: its schema is not the one this tool makes (at \"keys\")"},
        {"FIFO", Kind::kFifo, "", "FIFO"},
        {"directory", Kind::kDirectory, "", "directory"},
        {"link to a device", Kind::kLinkToDevice, "", "device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UseStore(dir_ / ("bad" + std::to_string(&row - rows) + ".db"));
        switch (row.kind) {
        case Kind::kFile:
            WriteBytes(store_, row.bytes);
            break;
        case Kind::kFifo:
            ASSERT_EQ(0, mkfifo(store_.c_str(), 0644));
            break;
        case Kind::kDirectory:
            fs::create_directory(store_);
            break;
        case Kind::kLinkToDevice:
            fs::create_symlink("/dev/null", store_);
            break;
        }

        StderrCapture capture(dir_ / "stderr.txt");
        HKEY key;
        EXPECT_EQ(ERROR_BADDB, Open(HKEY_LOCAL_MACHINE, "", KEY_READ, &key));
        EXPECT_EQ(ERROR_BADDB, Open(HKEY_CLASSES_ROOT, "p1.Control", KEY_READ, &key));
        EXPECT_EQ(ERROR_BADDB, Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", &key));
        EXPECT_EQ(ERROR_BADDB, Set(HKEY_CURRENT_USER, "v", REG_SZ, Sz("1")));
        EXPECT_EQ(ERROR_BADDB, RegDeleteTreeA(HKEY_CLASSES_ROOT, "p1.Control"));
        // Away to a sound store and back: looked at again, and still said only once.
        fs::path bad = store_;
        UseStore(sound);
        EXPECT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "", KEY_READ, &key));
        RegCloseKey(key);
        UseStore(bad);
        EXPECT_EQ(ERROR_BADDB, Open(HKEY_LOCAL_MACHINE, "", KEY_READ, &key));
        std::string err = capture.Stop();

        switch (row.kind) {
        case Kind::kFile:
            EXPECT_EQ(HexList(row.bytes), HexList(ReadBytes(store_)));
            break;
        case Kind::kFifo:
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(store_)));
            break;
        case Kind::kDirectory:
            EXPECT_TRUE(fs::is_empty(store_));
            break;
        case Kind::kLinkToDevice:
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(store_)));
            break;
        }
        EXPECT_EQ(std::vector<std::string>(), StrayFiles());
        std::string expected = "tavrin: cannot read registry store " + store_.string() + ": ";
        EXPECT_EQ(0u, err.find(expected)) << err;
        EXPECT_NE(std::string::npos, err.find(row.reason)) << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    }
    EXPECT_EQ(soundBytes, ReadBytes(sound));

    // Once the file is mended where it is, the store is usable again.
    UseStore(dir_ / "mended.db");
    WriteBytes(store_, export5);
    StderrCapture capture(dir_ / "stderr.txt");
    HKEY key;
    EXPECT_EQ(ERROR_BADDB, Open(HKEY_CLASSES_ROOT, "p1.Control", KEY_READ, &key));
    capture.Stop();
    WriteBytes(store_, soundBytes);
    ExpectValue(HKEY_CLASSES_ROOT, "p1.Control", nullptr, REG_SZ, Sz(std::string(200, 'x').c_str()));
}

// Damage that only a later read comes upon: that read and every call
// after it fail, it is said once, and the file is left as it was.
TEST_F(RegistryStoreTest, DamageFoundLaterIsReportedOnce)
{
    MakeSoundStore(store_);
    std::string bytes = ReadBytes(store_);
    const size_t pageSize = ((unsigned char)bytes[16] << 8) | (unsigned char)bytes[17];
    for (size_t i = bytes.size() - 2 * pageSize; i < bytes.size(); i++)
        bytes[i] = (char)0xA5;
    UseStore(dir_ / "late.db");
    WriteBytes(store_, bytes);

    StderrCapture capture(dir_ / "stderr.txt");
    HKEY classes;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_READ, &classes)) << "the first pages are sound";
    LONG failed = ERROR_SUCCESS;
    for (const std::string& name : SubKeyNames(classes)) {
        Data d = Query(HKEY_CLASSES_ROOT, name.c_str(), nullptr);
        if (d.status != ERROR_SUCCESS) {
            failed = d.status;
            break;
        }
    }
    if (failed == ERROR_SUCCESS)
        failed = Query(HKEY_CLASSES_ROOT, "p39.Control", nullptr).status;
    RegCloseKey(classes);
    EXPECT_EQ(ERROR_BADDB, failed);
    HKEY key;
    EXPECT_EQ(ERROR_BADDB, Open(HKEY_LOCAL_MACHINE, "", KEY_READ, &key));
    EXPECT_EQ(ERROR_BADDB, Set(HKEY_CURRENT_USER, "v", REG_SZ, Sz("1")));
    std::string err = capture.Stop();
    EXPECT_EQ(0u, err.find("tavrin: cannot read registry store " + store_.string() + ": damaged: ")) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_EQ(HexList(bytes), HexList(ReadBytes(store_)));
}

// A store path that is a symbolic link is the file it points to: changes
// reach that file, and the link stays a link.
TEST_F(RegistryStoreTest, ALinkedStoreIsTheFileItNames)
{
    fs::path real = dir_ / "real";
    fs::create_directory(real);
    fs::path target = real / "store.db";
    fs::path link = dir_ / "link.db";
    fs::create_symlink(target, link);
    UseStore(link);
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("first")));
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("second")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    UseStore(target);
    ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("second"));
    EXPECT_EQ((std::vector<std::string>{"store.db", "store.db-shm", "store.db-wal"}), [&] {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(real))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }()) << "SQLite's files lie beside the file the link names";
    EXPECT_TRUE(StrayFiles().empty());
}

// ---------------------------------------------------------------- processes

// One registration as a server makes it: the ProgID, its CLSID, and the
// class's server path.
LONG Register(const std::string& id)
{
    std::string progId = "w" + id + ".Control";
    std::string clsid = "{" + id + "}";
    LONG status = CreateWithValue(HKEY_CLASSES_ROOT, progId.c_str(), nullptr, REG_SZ, Sz(progId.c_str()));
    if (!status)
        status = CreateWithValue(HKEY_CLASSES_ROOT, (progId + "\\CLSID").c_str(), nullptr, REG_SZ, Sz(clsid.c_str()));
    if (!status)
        status = CreateWithValue(HKEY_CLASSES_ROOT, ("CLSID\\" + clsid + "\\InprocServer32").c_str(), nullptr, REG_SZ,
                                 Sz(("/srv/" + id + ".ocx").c_str()));
    if (!status)
        status = CreateWithValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", ("v" + id).c_str(), REG_SZ, Sz(id.c_str()));
    return status;
}

// withProgId false: the ProgID's own keys are not looked at.
void ExpectRegistered(const std::string& id, bool withProgId = true)
{
    std::string progId = "w" + id + ".Control";
    std::string clsid = "{" + id + "}";
    if (withProgId) {
        ExpectValue(HKEY_CLASSES_ROOT, progId.c_str(), nullptr, REG_SZ, Sz(progId.c_str()));
        ExpectValue(HKEY_CLASSES_ROOT, (progId + "\\CLSID").c_str(), nullptr, REG_SZ, Sz(clsid.c_str()));
    }
    ExpectValue(HKEY_CLASSES_ROOT, ("CLSID\\" + clsid + "\\InprocServer32").c_str(), nullptr, REG_SZ,
                Sz(("/srv/" + id + ".ocx").c_str()));
    ExpectValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", ("v" + id).c_str(), REG_SZ, Sz(id.c_str()));
}

TEST_F(RegistryStoreTest, ConcurrentWritersLoseNothing)
{
    const int kWriters = 16;
    const int kRegistrationsEach = 50;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "seed", REG_SZ, Sz("0")));

    // Every writer waits on the pipe, so that all start together.
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            int failures = 0;
            for (int k = 0; k < kRegistrationsEach; k++)
                failures += Register(std::to_string(w) + "_" + std::to_string(k)) != ERROR_SUCCESS;
            _exit(failures == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : pids)
        EXPECT_EQ(0, WaitChild(pid));

    ReloadFromCopy();
    HKEY classes;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "CLSID", KEY_READ, &classes));
    EXPECT_EQ((size_t)(kWriters * kRegistrationsEach), SubKeyNames(classes).size());
    RegCloseKey(classes);
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_READ, &classes));
    EXPECT_EQ((size_t)(kWriters * kRegistrationsEach + 1), SubKeyNames(classes).size());
    RegCloseKey(classes);
    HKEY shared;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", KEY_READ, &shared));
    EXPECT_EQ((size_t)(kWriters * kRegistrationsEach + 1), ValueNames(shared).size());
    RegCloseKey(shared);
    for (int w = 0; w < kWriters; w++)
        for (int k = 0; k < kRegistrationsEach; k++)
            ExpectRegistered(std::to_string(w) + "_" + std::to_string(k));
    EXPECT_TRUE(StrayFiles().empty());
}

// Killed at any moment of a change, a writer leaves a store that opens,
// passes SQLite's integrity check, and holds every change it was told had
// been made.
TEST_F(RegistryStoreTest, AKilledWriterLosesNoAcknowledgedChange)
{
    const int kRounds = 12;
    std::mt19937 gen(2026);
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        int acks[2];
        ASSERT_EQ(0, pipe(acks));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(acks[0]);
            for (int32_t i = 0;; i++) {
                std::string id = std::to_string(round) + "_" + std::to_string(i);
                if (Register(id) != ERROR_SUCCESS)
                    _exit(1);
                // Every few, a tree goes too, so that deletions die half way as well.
                if (i % 4 == 3) {
                    std::string old = "w" + std::to_string(round) + "_" + std::to_string(i - 3) + ".Control";
                    if (RegDeleteTreeA(HKEY_CLASSES_ROOT, old.c_str()) != ERROR_SUCCESS)
                        _exit(1);
                }
                if (write(acks[1], &i, sizeof i) != (ssize_t)sizeof i)
                    _exit(1);
            }
        }
        close(acks[1]);
        int wanted = 3 + (int)(gen() % 40);
        int32_t last = -1;
        for (int n = 0; n < wanted; n++)
            ASSERT_EQ((ssize_t)sizeof last, read(acks[0], &last, sizeof last));
        struct timespec pause = {0, (long)(gen() % 3000) * 1000};
        nanosleep(&pause, nullptr);
        kill(pid, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, WaitChild(pid));
        int32_t more;
        while (read(acks[0], &more, sizeof more) == (ssize_t)sizeof more)
            last = more;
        close(acks[0]);

        for (int32_t i = 0; i <= last; i++) {
            std::string id = std::to_string(round) + "_" + std::to_string(i);
            // A ProgID whose deletion was acknowledged is gone; one whose
            // deletion may have died on the way may be either.
            bool deletes = i % 4 == 0;
            ExpectRegistered(id, !deletes);
            if (deletes && i + 3 <= last) {
                HKEY key;
                EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CLASSES_ROOT, ("w" + id + ".Control").c_str(), KEY_READ, &key));
            }
        }
        regdb::Database db;
        std::string reason;
        ASSERT_EQ(ERROR_SUCCESS, db.Open(store_.string(), regdb::OpenMode::kReadOrWrite, &reason)) << reason;
        std::string check;
        EXPECT_EQ(ERROR_SUCCESS, db.IntegrityCheck(&check));
        EXPECT_EQ("ok", check);
    }
    // A journal that a writer died making is SQLite's to clear on the next change.
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "after.Control", nullptr, REG_SZ, Sz("1")));
    EXPECT_EQ(std::vector<std::string>(), StrayFiles());
}

// A change is in the file once the call returns, however the process ends.
TEST_F(RegistryStoreTest, ChangesOutliveTheProcessHoweverItEnds)
{
    enum class End { kExitZero, kExitFailure, kKilled };
    struct Row {
        const char* name;
        End end;
        int code;
    };
    const Row rows[] = {
        {"exit 0", End::kExitZero, 0},
        {"exit 4", End::kExitFailure, 4},
        {"killed", End::kKilled, 128 + SIGKILL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", row.name, REG_SZ, Sz(row.name)) != ERROR_SUCCESS)
                _exit(99);
            if (row.end == End::kKilled)
                kill(getpid(), SIGKILL);
            exit(row.end == End::kExitZero ? 0 : 4);
        }
        EXPECT_EQ(row.code, WaitChild(pid));
        ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", row.name, REG_SZ, Sz(row.name));
    }
    EXPECT_TRUE(StrayFiles().empty());
}

// Only a store that could not be used counts as the registry failing: a
// missing key, a missing store and a refused right do not. Each case in a
// process of its own, as the answer stays for the process's life.
TEST_F(RegistryStoreTest, OnlyAFailingStoreCountsAsTheRegistryFailing)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v")));
    const fs::path notAStore = dir_ / "text.db";
    WriteBytes(notAStore, "REGEDIT4\n");
    struct Row {
        const char* name;
        fs::path store;
        const char* subKey;
        REGSAM access;
        LONG status;
        bool failed;
    };
    const Row rows[] = {
        {"a key that is there", store_, "hal.Control", KEY_READ, ERROR_SUCCESS, false},
        {"a missing key", store_, "nope.Control", KEY_READ, ERROR_FILE_NOT_FOUND, false},
        {"a missing store", dir_ / "missing.db", "hal.Control", KEY_READ, ERROR_FILE_NOT_FOUND, false},
        {"not a store", notAStore, "hal.Control", KEY_READ, ERROR_BADDB, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StderrCapture capture(dir_ / "stderr.txt");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("TAVRIN_REGISTRY", row.store.c_str(), 1);
            HKEY key = nullptr;
            LONG status = RegOpenKeyExA(HKEY_CLASSES_ROOT, row.subKey, 0, row.access, &key);
            _exit(status == row.status && (PlatformRegistryFailed() != 0) == row.failed ? 0 : 1);
        }
        EXPECT_EQ(0, WaitChild(pid));
    }
    // A right refused to a user who may not write the store.
    chmod(dir_.c_str(), 0755);
    chmod(store_.c_str(), 0644);
    bool skipped;
    std::string report = Unprivileged(
        [&]() -> std::string {
            HKEY key = nullptr;
            LONG status = RegOpenKeyExA(HKEY_CLASSES_ROOT, "hal.Control", 0, KEY_ALL_ACCESS, &key);
            return status == ERROR_ACCESS_DENIED && !PlatformRegistryFailed() ? "" : "refused right counted\n";
        },
        &skipped);
    EXPECT_EQ("", report);
}

// A change that would write past the file size limit fails as on a full
// disk, in a process that goes on; the store keeps what it held.
TEST_F(RegistryStoreTest, AFileSizeLimitFailsTheChangeNotTheProcess)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v")));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit limit = {256 * 1024, 256 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        LONG status = CreateWithValue(HKEY_CLASSES_ROOT, "big.Control", nullptr, REG_BINARY,
                                      std::string(1024 * 1024, 'b'));
        _exit(status == regdb::kErrorRegistryIoFailed && PlatformRegistryFailed() ? 0 : 1);
    }
    EXPECT_EQ(0, WaitChild(pid)) << "the change did not fail as on a full disk, or the process died (128 + signal)";
    // The key was one change, made; its value another, refused whole.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Query(HKEY_CLASSES_ROOT, "big.Control", nullptr).status);
    ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v"));
    regdb::Database db;
    std::string reason, check;
    ASSERT_EQ(ERROR_SUCCESS, db.Open(store_.string(), regdb::OpenMode::kRead, &reason)) << reason;
    EXPECT_EQ(ERROR_SUCCESS, db.IntegrityCheck(&check));
    EXPECT_EQ("ok", check);
}

TEST_F(RegistryStoreTest, DefaultPathFollowsTheEnvironment)
{
    EnvVar savedData("XDG_DATA_HOME");
    EnvVar savedHome("HOME");
    struct Row {
        const char* name;
        const char* registry;  // TAVRIN_REGISTRY, or null to unset it
        const char* data;      // XDG_DATA_HOME, or null to unset it
        std::string expected;  // under the test's directory
    };
    const std::string d = dir_.string();
    const Row rows[] = {
        {"data home", nullptr, "/xdg", "xdg/tavrin/registry.db"},
        {"empty TAVRIN_REGISTRY", "", "/xdg2", "xdg2/tavrin/registry.db"},
        {"home", nullptr, nullptr, "home/.local/share/tavrin/registry.db"},
        {"relative data home is ignored", nullptr, "relative", "home/.local/share/tavrin/registry.db"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_ / "home");
        if (row.registry)
            setenv("TAVRIN_REGISTRY", row.registry, 1);
        else
            unsetenv("TAVRIN_REGISTRY");
        if (row.data)
            setenv("XDG_DATA_HOME", row.data[0] == '/' ? (d + row.data).c_str() : row.data, 1);
        else
            unsetenv("XDG_DATA_HOME");
        setenv("HOME", (d + "/home").c_str(), 1);

        ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CURRENT_USER, "Where", nullptr, REG_SZ, Sz(row.name)));
        UseStore(dir_ / row.expected);
        ExpectValue(HKEY_CURRENT_USER, "Where", nullptr, REG_SZ, Sz(row.name));
    }
}

}  // namespace
