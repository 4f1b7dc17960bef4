/*
 * The Linux registry store through the Win32 functions: Windows' statuses
 * and orders, and the access rule. Every test has its own directory and
 * store file, named by TAVRIN_REGISTRY; stores are seeded through the
 * Win32 functions.
 */
#include <gtest/gtest.h>

#include "Platform.h"
#include "support/TestProcess.h"
#include "unit/RegistryStoreSupport.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace storetest;

namespace {

// ---------------------------------------------------------------- Windows semantics

TEST_F(RegistryStoreTest, NamesIgnoreCaseAndKeepTheirOwn)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "Hal.Control", "Name", REG_SZ, Sz("first")));
    // The path spells the key made above through another root and in another case, so this open
    // succeeds only if both roots lead to one key and the lookup ignores case.
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "software\\CLASSES\\HAL.CONTROL", KEY_ALL_ACCESS, &key));
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "NAME", REG_SZ, Sz("second")));
    // Setting "NAME" must replace the data of "Name" and not add a second value; the spelling from
    // the first set is the one that stays.
    EXPECT_EQ(std::vector<std::string>{"Name"}, ValueNames(key));
    RegCloseKey(key);
    ExpectValue(HKEY_CLASSES_ROOT, "hal.control", "nAmE", REG_SZ, Sz("second"));

    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CLASSES_ROOT, "HAL.control", &key, &disposition));
    // The disposition tells an opened key from a new one, which the status alone does not: both
    // give ERROR_SUCCESS.
    EXPECT_EQ((DWORD)REG_OPENED_EXISTING_KEY, disposition);
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_READ, &key));
    // An empty sub-key path opens the root itself. The list shows one key, still spelled as it was
    // first created, though it was since created again as "HAL.control".
    EXPECT_EQ(std::vector<std::string>{"Hal.Control"}, SubKeyNames(key));
    RegCloseKey(key);
}

// Sub-keys come back sorted by name whatever the order they were made in, while values come back
// in the order they were set. Both orders must also hold when the store is read from its file.
TEST_F(RegistryStoreTest, EnumerationOrder)
{
    // Upper-case folding puts '_' and '[' after the letters; lower-case
    // folding or plain bytes would not.
    const char* const created[] = {"b", "A", "_x", "a_", "Z", "[", "ab"};
    // Folded to upper case, the second characters of "ab" and "a_" are 'B' (66) and '_' (95), so
    // "ab" comes first. Folded to lower case, 'b' is 98 and the two would change places. In the
    // same way 'Z' (90) comes before '[' (91) and '_' (95).
    const std::vector<std::string> sorted = {"A", "ab", "a_", "b", "Z", "[", "_x"};
    // The empty name is the key's default value. It is listed where it was set, third, and not
    // moved to the front.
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
        // The first pass ends by switching to the copy, so the second pass opens "Order" from a
        // file the layer has not read before.
        ReloadFromCopy();
    }
}

// The size argument goes in as the buffer's room and comes out as the value's full length, whether
// or not the data fitted. A caller can so ask for the size first, or learn from a failed call how
// much room to bring.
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
    // "abc" with its terminator is 4 bytes, so 4 is the size afterwards in each row. A null buffer
    // is a question about the size and succeeds, but a buffer with room for 0 bytes is one that is
    // too small and gives ERROR_MORE_DATA.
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
            // Comparing 4 bytes takes in the terminator, which the 'x' filling would otherwise
            // betray as not written.
            EXPECT_EQ(0, memcmp(buffer, "abc", 4));
        }
    }
    DWORD size = 64;
    BYTE buffer[64];
    // An empty name and a null name both mean the default value, set above through a null name.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "", nullptr, nullptr, buffer, &size)) << "no type asked";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "missing", nullptr, nullptr, buffer, &size));

    // The bytes given are the bytes kept: no terminator is added.
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "bare", REG_SZ, "abc"));
    size = 64;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "bare", nullptr, nullptr, buffer, &size));
    // The size is 3 and not 4, so a reader of a REG_SZ value cannot count on a terminator being
    // there.
    EXPECT_EQ(3u, size);
    RegCloseKey(key);
}

// Name lengths are counted differently on the way in and out: the room given must include the
// terminator, the length returned leaves it out. Data sizes have no such difference.
TEST_F(RegistryStoreTest, EnumerationReportsSizesAsWindowsDoes)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CURRENT_USER, "E\\abc", "x", REG_SZ, Sz("1")));
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "E", KEY_ALL_ACCESS, &key));
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "name1", REG_BINARY, "0123456789"));

    char name[16];
    // "abc" needs room for 4 characters with its terminator: 3 is refused here, 4 is enough below
    // and comes back as 3.
    DWORD chars = 3;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
    chars = 4;
    // The class starts as junk so that the empty string expected afterwards must have been written
    // by the call.
    char cls[8] = "junk";
    DWORD clsChars = sizeof cls;
    FILETIME written = {0, 0};
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key, 0, name, &chars, nullptr, cls, &clsChars, &written));
    EXPECT_STREQ("abc", name);
    EXPECT_EQ(3u, chars);
    EXPECT_STREQ("", cls);
    EXPECT_EQ(0u, clsChars);
    // The high half of a FILETIME grows by one about every seven minutes from the year 1601 on, so
    // zero here would mean that no real time was stored.
    EXPECT_NE(0u, written.dwHighDateTime);
    chars = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr));

    BYTE data[16];
    DWORD type = 0;
    DWORD size = sizeof data;
    // "name1" needs 6 with its terminator, so with 5 the name itself is what does not fit,
    // although data has room for all 10 bytes.
    chars = 5;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 0, name, &chars, nullptr, &type, data, &size)) << "name";
    // A name that fits is given even when the data does not.
    memset(name, 0, sizeof name);
    // Now the name fits exactly and the data, 10 bytes into 4, does not. The call fails, yet the
    // name, its length 5, the type and the needed size 10 are all filled in.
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
    // This handle is held open across the deletion of its key, to be tried again further down.
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "D\\Tree\\Leaf", KEY_ALL_ACCESS, &leaf));

    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, "D\\Tree")) << "has a sub-key";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(HKEY_CURRENT_USER, "D\\None"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(leaf, "none"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, "")) << "a root key stays";
    // The path differs in case from the one created, so deletion must find keys as opening does.
    // Unlike RegDeleteKeyA above, this call takes the sub-keys along.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CURRENT_USER, "d\\TREE"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeA(HKEY_CURRENT_USER, "D\\Tree"));

    // The old handle names a deleted key, even once one of that name is back.
    HKEY again;
    // The new key has the same path as the deleted one. If handles were looked up again by path,
    // leaf would quietly come to mean this key and the two calls below would succeed.
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, "D\\Tree\\Leaf", &again));
    DWORD size = 0;
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(leaf, "v", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_KEY_DELETED, Set(leaf, "v", REG_SZ, Sz("2")));
    // A handle to a deleted key is still an open handle: it has to be closed, and closing it
    // succeeds.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(leaf));
    RegCloseKey(again);

    // A null sub-key empties the key itself.
    HKEY d;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "D", KEY_ALL_ACCESS, &d));
    ASSERT_EQ(ERROR_SUCCESS, Set(d, "v", REG_SZ, Sz("1")));
    // At this point "D" holds both the re-created "Tree\\Leaf" and the value "v", so the two
    // checks that follow see sub-keys and values removed while the key itself remains open.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(d, nullptr));
    EXPECT_TRUE(SubKeyNames(d).empty());
    EXPECT_TRUE(ValueNames(d).empty());
    // An empty name deletes the key the handle stands for. It works here because "D" has no
    // sub-keys left; on a predefined root the same call was refused above.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(d, ""));
    RegCloseKey(d);
    HKEY gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, "D", KEY_READ, &gone));
    ReloadFromCopy();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, "D", KEY_READ, &gone)) << "in the file too";
}

// Each root is written through one name and read through the other, so a store that kept two
// separate trees, or copied in one direction alone, would fail. The deletion through
// HKEY_CLASSES_ROOT must likewise show under the machine's "SOFTWARE\\Classes".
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
    // No key is opened between the first close and these two calls, so the old handle value cannot
    // have been given to another key in the meantime.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Set(key, "v", REG_SZ, Sz("1")));

    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "R", KEY_READ, &key));
    // The store file is writable here. The refusal comes from the rights the handle was opened
    // with, which are checked apart from what the file allows.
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
    // KEY_READ can enumerate and query but lacks DELETE, and KEY_WRITE lacks all three. The DELETE
    // rows then add one right at a time, until the full set is the first to succeed.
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
        // The cast gives both list elements the same type; with a bare nullptr the loop's list
        // would not compile.
        for (const char* subKey : {"Sub", (const char*)nullptr}) {
            SCOPED_TRACE(subKey ? "a sub-key" : "the key itself");
            // The tree is made anew for each case, since the cases that succeed have deleted it.
            ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CURRENT_USER, "T\\Sub\\Leaf", "v", REG_SZ, Sz("1")));
            HKEY key;
            ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "T", row.access, &key));
            EXPECT_EQ(row.status, RegDeleteTreeA(key, subKey));
            RegCloseKey(key);
            // Leaf goes in both forms, as part of "Sub" or as part of all that "T" holds. In the
            // refused cases it must still be there, so a missing right has to stop the call before
            // anything is deleted.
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
        // Padding to two digits makes the sorted order of sub-keys equal to the order of creation:
        // "k10" follows "k09", where "k10" would sort before "k2". One index then names the same
        // entry among sub-keys and values.
        snprintf(name, sizeof name, "k%02d", i);
        names.push_back(name);
        HKEY sub;
        ASSERT_EQ(ERROR_SUCCESS, Create(key, name, &sub));
        RegCloseKey(sub);
        ASSERT_EQ(ERROR_SUCCESS, Set(key, name, REG_DWORD, std::string((const char*)&i, 4)));
    }
    // The valid indexes are 0 to 11. The repeated 1, the jumps back, and the 12 and 13 past the
    // end, each with a valid index after it, would upset an enumeration that only remembers where
    // it last stopped.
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
        // The values run to 11, so the two low bytes hold the whole number.
        EXPECT_EQ(index, (DWORD)(data[0] | data[1] << 8));
    }

    // Index 0 again after each deletion is the next name each time.
    std::vector<std::string> deleted;
    // 12 deletions and one failing call should end this loop. The limit of 100 keeps a deletion
    // that reports success without effect from looping forever; the comparison below would then
    // fail.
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
        // Values are deleted from the front as well, so the one that followed must move up to
        // index 0 for the loop to go on.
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
    // Both handles are opened before the fork, so what the child does happens behind their backs.
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "doomed.Control\\Sub", KEY_ALL_ACCESS, &doomed));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        LONG a = CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", "theirs", REG_SZ, Sz("2"));
        // This name sorts before "hal.Control", so a handle that remembered its key by position
        // would now point at a different one.
        LONG b = CreateWithValue(HKEY_CLASSES_ROOT, "aaa.Before", nullptr, REG_SZ, Sz("3"));
        LONG c = RegDeleteTreeA(HKEY_CLASSES_ROOT, "doomed.Control");
        LONG d = CreateWithValue(HKEY_CLASSES_ROOT, "doomed.Control\\Sub", "v", REG_SZ, Sz("again"));
        // A failed assertion in the child would not reach the parent's test results, so the four
        // statuses are folded into the exit code, which the parent checks.
        _exit(a == ERROR_SUCCESS && b == ERROR_SUCCESS && c == ERROR_SUCCESS && d == ERROR_SUCCESS ? 0 : 1);
    }
    ASSERT_EQ(0, testsupport::WaitExitCode(pid));
    // Deleted by the other process: a key of the same name is not this one.
    DWORD size = 0;
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(doomed, "v", nullptr, nullptr, nullptr, &size));
    RegCloseKey(doomed);

    ASSERT_EQ(ERROR_SUCCESS, Set(key, "later", REG_SZ, Sz("4")));
    // Values are listed in the order they were set across both processes: "theirs" from the child
    // stands between the parent's two. A parent that wrote back its own older view of the key
    // would have lost it.
    EXPECT_EQ((std::vector<std::string>{"mine", "theirs", "later"}), ValueNames(key));
    // Reading a copy shows that the changes of both processes are in the file and not just in this
    // process's memory.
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
    // Adds a line for a status that differs and says nothing of one that matches, so an empty
    // report means that all went well.
    auto expect = [&](const char* what, LONG want, LONG got) {
        if (want != got)
            problems += std::string(what) + ": want " + std::to_string(want) + ", got " + std::to_string(got) + "\n";
    };
    struct Row {
        const char* name;
        REGSAM access;
        LONG status;
    };
    // One right to change something is enough for a refusal, WRITE_DAC included, though it touches
    // no value or sub-key. Rights that only read are granted on the same store.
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
    // The read of a sub-key's value in one call opens it as the tool's
    // opens ask, for full access.
    char text[8];
    DWORD size = sizeof text;
    expect("get a value", ERROR_ACCESS_DENIED,
           RegGetValueA(HKEY_CLASSES_ROOT, "hal.Control", nullptr, RRF_RT_REG_SZ, nullptr, text, &size));
    Data d = Query(HKEY_CLASSES_ROOT, "hal.Control", nullptr);
    expect("read the value", ERROR_SUCCESS, d.status);
    // A successful open is not enough: the data must come through as well, from a store this
    // process cannot write.
    if (d.bytes != Sz("v"))
        problems += "read the value: wrong data\n";
    HKEY key = nullptr;
    // The handle asks for read rights alone, but making a new key changes the store, so the call
    // is refused all the same.
    expect("create, read rights", ERROR_ACCESS_DENIED,
           RegCreateKeyExA(HKEY_CLASSES_ROOT, "new.Key", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr));
    // The predefined root is used without an open of its own, so the refusal cannot have come from
    // an earlier RegOpenKeyExA and must be made by the set itself.
    expect("set on a root", ERROR_ACCESS_DENIED, Set(HKEY_CLASSES_ROOT, "v", REG_SZ, Sz("1")));
    expect("delete tree", ERROR_ACCESS_DENIED, RegDeleteTreeA(HKEY_CLASSES_ROOT, "hal.Control"));
    expect("delete key", ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CLASSES_ROOT, "hal.Control"));

    setenv("TAVRIN_REGISTRY", setup.missingInDeny.c_str(), 1);
    key = nullptr;
    expect("missing store, closed directory", ERROR_ACCESS_DENIED,
           RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &key));
    setenv("TAVRIN_REGISTRY", setup.missingInAllow.c_str(), 1);
    // A missing store is not an error in itself: the same open for full access that failed above
    // succeeds where the file could be made.
    expect("missing store, open directory", ERROR_SUCCESS,
           RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &key));
    return problems;
}

// A store that this user may read but not change: the file, or the
// directory that the journal would be made in. As root the checks run as
// nobody, who owns the store (and its log and index), as only the owner
// and root may write a store's directory, and who owns the directory where
// a missing store may be made; the second row's directory is root's.
TEST_F(RegistryStoreTest, WriteOpensNeedAWritableStore)
{
    const bool root = geteuid() == 0;
    // The files are given to this id while Unprivileged looks the user up by name, so the two have
    // to agree for the checks to run as the store's owner.
    const uid_t nobody = 65534;
    struct Row {
        const char* name;
        mode_t file;
        mode_t directory;
        bool directoryNobodys;  // as root
    };
    // In the first row the file's own mode forbids writing. In the second the file is writable and
    // the directory is what forbids it: as root because it stays root's with mode 0755, otherwise
    // because 0500 takes the write right from the user running the tests.
    const Row rows[] = {
        {"read-only file", (mode_t)0444, (mode_t)0755, true},
        {"read-only directory", root ? (mode_t)0644 : (mode_t)0600, root ? (mode_t)0755 : (mode_t)0500, false},
    };
    fs::path deny = dir_ / "deny";
    fs::path allow = dir_ / "allow";
    fs::create_directory(deny);
    fs::create_directory(allow);
    // The child running as nobody has to pass through this directory to reach the stores inside
    // it.
    chmod(dir_.c_str(), 0755);
    chmod(deny.c_str(), root ? 0755 : 0555);
    chmod(allow.c_str(), 0755);
    if (root) {
        ASSERT_EQ(0, chown(allow.c_str(), nobody, nobody));
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path home = dir_ / ("home" + std::to_string(&row - rows));
        fs::create_directory(home);
        UseStore(home / "registry.db");
        // The store is filled while file and directory are still writable; the modes of the row
        // are set afterwards.
        ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v")));
        std::string before = ReadBytes(store_);
        // The empty suffix stands for the store itself, so all three files change mode and, as
        // root, owner.
        for (const char* side : {"-wal", "-shm", ""}) {
            std::string file = store_.string() + side;
            chmod(file.c_str(), *side ? row.file & 0644 : row.file);
            if (root) {
                ASSERT_EQ(0, chown(file.c_str(), nobody, nobody));
            }
        }
        chmod(home.c_str(), row.directory);
        if (root && row.directoryNobodys) {
            ASSERT_EQ(0, chown(home.c_str(), nobody, nobody));
        }
        // "sub" does not exist, so using this path would take making a directory inside deny. The
        // last check of the test is that none was made.
        AccessSetup setup = {store_.string(), (deny / "sub" / "r.db").string(), (allow / "r.db").string()};

        bool skipped;
        // Capturing by reference works in both cases: the check runs before Unprivileged returns,
        // or in a forked child that has its own copy of setup.
        std::string problems = Unprivileged([&] { return AccessProblems(setup); }, &skipped);
        if (skipped)
            GTEST_SKIP() << "running as root without a user to drop to";
        EXPECT_EQ("", problems);
        chmod(home.c_str(), 0755);
        // The refused changes must have left the store as it was, byte for byte.
        EXPECT_EQ(before, ReadBytes(store_));
        // The names are sorted because a directory is listed in no particular order.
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

}  // namespace
