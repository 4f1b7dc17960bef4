/*
 * The Linux registry store through the Win32 functions in several
 * processes at once: readers and changes that hold on, enumerations half
 * way, writers that race, are killed or end in any way.
 */
#include <gtest/gtest.h>

#include "Platform.h"
#include "regstore/SqliteStore.h"
#include "support/TestProcess.h"
#include "unit/RegistryStoreSupport.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

using namespace storetest;

namespace {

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
        return testsupport::WaitExitCode(pid_);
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

// The bound on waiting for other processes set for a test's length, and
// then the default again.
class BusyBound {
public:
    explicit BusyBound(int ms) { regdb::SetBusyTimeoutMs(ms); }
    ~BusyBound() { regdb::SetBusyTimeoutMs(regdb::kBusyTimeoutMs); }
    BusyBound(const BusyBound&) = delete;
    BusyBound& operator=(const BusyBound&) = delete;
};

// Another process's change that holds on makes a change wait at most the
// busy timeout and fail, keeping nothing of it, and said once; once the
// other is done the change goes through. The bound is made short, as
// waiting out the default would only make the test slow; the message
// then names the bound in force.
TEST_F(RegistryStoreTest, AChangeGivesUpOnAChangeThatHoldsOn)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v")));
    Holder writer(store_.string(), true, [](regdb::Database&) { return std::string(); });
    ASSERT_TRUE(writer.Ready()) << "the other change never began";

    BusyBound bound(40);
    StderrCapture capture(dir_ / "stderr.txt");
    EXPECT_EQ(regdb::kErrorRegistryBusy,
              CreateWithValue(HKEY_CLASSES_ROOT, "late.Control", nullptr, REG_SZ, Sz("late")));
    std::string err = capture.Stop();
    EXPECT_EQ("tavrin: gave up waiting for registry store " + store_.string() +
                  ": other processes held it for more than 40 ms; nothing was changed\n",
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
std::vector<std::string> MakeWideKeyAt(const char* file, int line, const fs::path& store,
                                       std::initializer_list<const char*> path)
{
    ::testing::ScopedTrace trace(file, line, "MakeWideKey");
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
#define MakeWideKey(...) MakeWideKeyAt(__FILE__, __LINE__, __VA_ARGS__)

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
    return pid < 0 ? -1 : testsupport::WaitExitCode(pid);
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
    EXPECT_EQ(0, testsupport::WaitExitCode(pid)) << "the child's change failed with this status, or its enumeration went wrong ("
                                 << kEnumerationWentWrong << ")";

    LONG last;
    std::vector<std::string> rest = EnumFrom(EnumSubKey, classes, 2, (DWORD)names.size(), &last);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, last);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()), rest);
    ExpectValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Child", "made", REG_SZ, Sz("child"));
    ExpectValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent", "made", REG_SZ, Sz("parent"));
    RegCloseKey(classes);
}

// A walk through the CLSIDs that reads each one's server below it, as the
// lookup by a server's file name does, while another process changes
// servers of CLSIDs the walk has read ahead, before and after the one it
// stands at: each read finds what the store holds then. Each kind of
// CLSID comes in every batch, the first without an InprocServer32 key:
// a server, a value of another type, no default value, names in small
// letters.
TEST_F(RegistryStoreTest, AWalkThatReadsBelowEachSubKeyFindsWhatIsThere)
{
    const char* const kClsidPath = "SOFTWARE\\Classes\\CLSID\\";
    const size_t count = 2 * regdb::kCursorBatchRows + 57;
    std::vector<std::string> names;
    std::vector<Data> expected(count);
    {
        regdb::Database db;
        std::string reason;
        ASSERT_EQ(ERROR_SUCCESS, db.Open(store_.string(), regdb::OpenMode::kWrite, &reason)) << reason;
        ASSERT_EQ(ERROR_SUCCESS, db.Begin()) << db.LastError();
        regdb::KeyId clsid = regdb::kTopKey;
        for (const char* name : {"HKEY_LOCAL_MACHINE", "SOFTWARE", "Classes", "CLSID"})
            ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(clsid, name, &clsid, nullptr));
        for (size_t i = 0; i < count; i++) {
            char name[40];
            snprintf(name, sizeof name, i % 5 == 4 ? "{%08zx-abc}" : "{%08zX-ABC}", i);
            names.push_back(name);
            regdb::KeyId key, server;
            ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(clsid, name, &key, nullptr));
            expected[i].status = ERROR_FILE_NOT_FOUND;
            if (i % 5 == 0)
                continue;
            ASSERT_EQ(ERROR_SUCCESS, db.CreateKey(key, i % 5 == 4 ? "inprocserver32" : "InprocServer32", &server, nullptr));
            std::string path = "/srv/" + std::to_string(i) + ".so";
            if (i % 5 == 2) {
                ASSERT_EQ(ERROR_SUCCESS, db.SetValue(server, "ThreadingModel", REG_SZ, Sz("Both"), nullptr));
                continue;
            }
            DWORD type = i % 5 == 1 ? REG_EXPAND_SZ : REG_SZ;
            ASSERT_EQ(ERROR_SUCCESS, db.SetValue(server, "", type, Sz(path.c_str()), nullptr));
            expected[i] = Data{ERROR_SUCCESS, type, Sz(path.c_str())};
        }
        ASSERT_EQ(ERROR_SUCCESS, db.Commit()) << db.LastError();
    }
    // Half way through the second batch: one server behind, two ahead in
    // the batch read, one in the batch after.
    const size_t changeAt = regdb::kCursorBatchRows + regdb::kCursorBatchRows / 2;
    const size_t changed[] = {changeAt - 10, changeAt + 5, changeAt + 8, 2 * regdb::kCursorBatchRows + 22};

    HKEY clsid;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID", KEY_READ, &clsid));
    for (size_t i = 0; i <= count; i++) {
        std::string name;
        LONG status = EnumSubKey(clsid, (DWORD)i, &name);
        if (i == count) {
            EXPECT_EQ(ERROR_NO_MORE_ITEMS, status);
            break;
        }
        ASSERT_EQ(ERROR_SUCCESS, status) << i;
        ASSERT_EQ(names[i], name);
        if (i == changeAt) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                LONG s = ERROR_SUCCESS;
                for (size_t at : changed) {
                    std::string server = kClsidPath + names[at] + "\\InprocServer32";
                    s = s ? s
                          : at % 5 == 0 ? CreateWithValue(HKEY_LOCAL_MACHINE, server.c_str(), nullptr, REG_SZ, Sz("/new.so"))
                          : at % 2      ? RegDeleteTreeA(HKEY_LOCAL_MACHINE, server.c_str())
                                        : CreateWithValue(HKEY_LOCAL_MACHINE, server.c_str(), nullptr, REG_SZ, Sz("/new.so"));
                }
                _exit(ExitCodeOf(s));
            }
            ASSERT_EQ(0, testsupport::WaitExitCode(pid)) << "the child's change failed with this status";
            for (size_t at : changed)
                expected[at] = at % 5 != 0 && at % 2 ? Data{ERROR_FILE_NOT_FOUND, 0, ""}
                                                     : Data{ERROR_SUCCESS, REG_SZ, Sz("/new.so")};
        }
        Data d = Query(HKEY_LOCAL_MACHINE, (kClsidPath + name + "\\InprocServer32").c_str(), nullptr);
        EXPECT_EQ(expected[i].status, d.status) << name;
        if (d.status == ERROR_SUCCESS) {
            EXPECT_EQ(expected[i].type, d.type) << name;
        }
        EXPECT_EQ(HexList(expected[i].bytes), HexList(d.bytes)) << name;
    }
    RegCloseKey(clsid);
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

// withProgId false: the ProgID's own keys are not looked at. A failure
// names the caller's line.
void ExpectRegisteredAt(const char* file, int line, const std::string& id, bool withProgId = true)
{
    ::testing::ScopedTrace trace(file, line, "registration " + id);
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
#define ExpectRegistered(...) ExpectRegisteredAt(__FILE__, __LINE__, __VA_ARGS__)

// The fixture again for the cases that load the machine, many writers at
// once or one killed again and again: a suite named *Long runs alone, and
// a quick run may leave it out.
class RegistryStoreLong : public RegistryStoreTest {};

TEST_F(RegistryStoreLong, ConcurrentWritersLoseNothing)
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
        EXPECT_EQ(0, testsupport::WaitExitCode(pid));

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
TEST_F(RegistryStoreLong, AKilledWriterLosesNoAcknowledgedChange)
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
        EXPECT_EQ(128 + SIGKILL, testsupport::WaitExitCode(pid));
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
        EXPECT_EQ(row.code, testsupport::WaitExitCode(pid));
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
        EXPECT_EQ(0, testsupport::WaitExitCode(pid));
    }
    // A right refused to a user who may not write the store: one who may
    // not read it either (the store's own mode), and one with whom its
    // owner shares reading (the store and its side files 0644).
    chmod(dir_.c_str(), 0755);
    std::string report;
    for (mode_t mode : {(mode_t)0600, (mode_t)0644}) {
        for (const char* side : {"", "-wal", "-shm"})
            chmod((store_.string() + side).c_str(), mode);
        bool skipped;
        report += Unprivileged(
            [&]() -> std::string {
                HKEY key = nullptr;
                LONG status = RegOpenKeyExA(HKEY_CLASSES_ROOT, "hal.Control", 0, KEY_ALL_ACCESS, &key);
                return status == ERROR_ACCESS_DENIED && !PlatformRegistryFailed() ? "" : "refused right counted\n";
            },
            &skipped);
    }
    EXPECT_EQ("", report);
}

}  // namespace
