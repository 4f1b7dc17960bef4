/*
 * Whose files the store trusts: another user who renames crafted files in
 * and out of the names of SQLite's side files while the owner reads, side
 * files that others may write, directories that others may write, a lock
 * held on the log's index, and a store that cannot be opened at all.
 *
 * Each needs root, to be the owner beside another user (or to mount);
 * TAVRIN_LONG_TESTS=1 runs the race at full size.
 */
#include "StoreTool.h"

#include "Platform.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace storetest {
namespace {

bool LongMode()
{
    const char* v = getenv("TAVRIN_LONG_TESTS");
    return v && *v && strcmp(v, "0") != 0;
}

const char kServerKey[] = "CLSID\\{srv04}\\InprocServer32";
const char kServer[] = "/srv/srv04.so";
const char kEvil[] = "/tmp/evil.so";

const char kSeed[] = "Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_CLASSES_ROOT\\wsrv04.Control\\CLSID]\n@=\"{srv04}\"\n\n"
                     "[HKEY_CLASSES_ROOT\\CLSID\\{srv04}\\InprocServer32]\n@=\"/srv/srv04.so\"\n";

// The default value of HKCR\subKey, or the status that kept it from being read.
LONG ReadDefault(const std::string& subKey, std::string* text)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key);
    if (status)
        return status;
    char buffer[1024];
    DWORD size = sizeof buffer;
    status = RegQueryValueExA(key, nullptr, nullptr, nullptr, (BYTE*)buffer, &size);
    RegCloseKey(key);
    if (!status)
        text->assign(buffer, size ? size - 1 : 0);
    return status;
}

// What a read of the server's path found, in a child of its own as a run
// of the tool makes it.
enum class Read { kTheServer, kTheOthers, kRefused, kOther };

Read ReadInChild()
{
    pid_t pid = fork();
    if (pid == 0) {
        // What the layer says of a refused store is the other tests' to check.
        if (!freopen("/dev/null", "w", stderr))
            _exit(4);
        std::string text;
        LONG status = ReadDefault(kServerKey, &text);
        if (status == ERROR_SUCCESS)
            _exit(text == kServer ? 0 : text == kEvil ? 1 : 3);
        _exit(PlatformRegistryFailed() ? 2 : 3);
    }
    switch (testsupport::WaitExitCode(pid)) {
    case 0:
        return Read::kTheServer;
    case 1:
        return Read::kTheOthers;
    case 2:
        return Read::kRefused;
    default:
        return Read::kOther;
    }
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class StoreTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to be the owner beside another user";
        ASSERT_FALSE(dir_.Path().empty());
        store_ = (dir_.Path() / "registry.db").string();
        setenv("TAVRIN_REGISTRY", store_.c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(Import(kSeed));
    }

    void TearDown() override { unsetenv("TAVRIN_REGISTRY"); }

    Outcome Tool(const std::vector<std::string>& args, User user = User::kInvoker)
    {
        std::vector<std::string> argv = {g_storeTool};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {"TAVRIN_REGISTRY=" + store_}, dir_.Path(), user);
    }

    void Import(const std::string& text)
    {
        WriteBytes(dir_.Path() / "seed.reg", text);
        Outcome r = Tool({"import", "seed.reg"});
        ASSERT_EQ(0, r.exitCode) << r.err;
    }

    // Copies the store into file and runs sql on the copy with SQLite
    // alone; the copy keeps its log (and a change killed half way leaves
    // its journal) for the test to plant.
    void ChangeCopy(const std::string& file, const std::string& sql, bool killHalfWay)
    {
        WriteBytes(file, ReadBytes(store_));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sqlite3* db = nullptr;
            sqlite3_open(file.c_str(), &db);
            int persist = 1;
            sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
            if (killHalfWay)
                kill(getpid(), SIGKILL);
            sqlite3_close(db);
            _exit(0);
        }
        testsupport::WaitExitCode(pid);
    }

    // The database file alone holds the store, as a copy of it made with
    // nothing beside it: the log written into it, and the log and index gone.
    void StoreAlone()
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(store_.c_str(), &db));
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        for (const char* side : {"-wal", "-shm", "-journal"})
            unlink((store_ + side).c_str());
    }

    TempDir dir_{"tavrin-store-trust"};
    std::string store_;
};

// ---------------------------------------------------------------- the race

// Another user who may make files in the store's directory (world-writable
// and sticky, as /tmp) renames a crafted file in and out of one side
// file's name, as fast as it can, while the owner reads the store again
// and again. A journal of the other user's must never be played back, a
// log of theirs never read, an index of theirs never adopted (used, and
// made the owner's).
TEST_F(StoreTrust, AFileRacedInAndOutOfASideFileNameIsNeverUsed)
{
    const int attempts = LongMode() ? 1000 : 60;
    const std::string evilSql =
        "UPDATE vals SET data = CAST('" + std::string(kEvil) + "' AS BLOB) || x'00' WHERE length(data) > 0";
    ASSERT_NO_FATAL_FAILURE(StoreAlone());
    const std::string original = ReadBytes(store_);

    // The crafted files: a hot journal that holds the pages of a copy
    // whose server path is the other user's, a log of such a change to an
    // exact copy, and an index; all of mode 0666, as the other user
    // leaves them.
    const std::string journalCopy = (dir_.Path() / "j.db").string();
    ASSERT_NO_FATAL_FAILURE(ChangeCopy(journalCopy,
                                       "PRAGMA journal_mode=DELETE; " + evilSql +
                                           "; PRAGMA cache_size=1; BEGIN; UPDATE vals SET data = randomblob(3000)",
                                       true));
    const std::string walCopy = (dir_.Path() / "w.db").string();
    ASSERT_NO_FATAL_FAILURE(ChangeCopy(walCopy, "PRAGMA wal_autocheckpoint=0; " + evilSql, false));
    struct Row {
        const char* suffix;
        std::string bytes;
    };
    const Row rows[] = {
        {"-journal", ReadBytes(journalCopy + "-journal")},
        {"-wal", ReadBytes(walCopy + "-wal")},
        {"-shm", std::string(32768, '\0')},
    };
    ASSERT_FALSE(rows[0].bytes.empty());
    ASSERT_FALSE(rows[1].bytes.empty());
    fs::permissions(dir_.Path(), fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(store_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.suffix);
        const std::string side = store_ + row.suffix;
        const std::string crafted = (dir_.Path() / (std::string("crafted") + row.suffix)).string();
        pid_t racer = fork();
        ASSERT_GE(racer, 0);
        if (racer == 0) {
            if (setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0)
                _exit(2);
            umask(0);
            for (;;) {
                // Made again whenever a run of the owner's took it (a
                // journal played back is deleted).
                if (!Exists(crafted) && !Exists(side)) {
                    int fd = open(crafted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                    if (fd >= 0) {
                        if (write(fd, row.bytes.data(), row.bytes.size()) < 0)
                            _exit(3);
                        close(fd);
                    }
                }
                rename(crafted.c_str(), side.c_str());
                rename(side.c_str(), crafted.c_str());
            }
        }
        int played = 0, used = 0, adopted = 0, refused = 0, other = 0;
        for (int i = 0; i < attempts; i++) {
            Read read = ReadInChild();
            used += read == Read::kTheOthers;
            refused += read == Read::kRefused;
            other += read == Read::kOther;
            if (ReadBytes(store_) != original) {
                played++;
                WriteBytes(store_, original);
            }
            // The other user's file (its mode) made the owner's.
            for (const std::string& name : {side, crafted}) {
                struct stat st;
                if (lstat(name.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 0777) == 0666)
                    adopted++;
            }
            // What the owner's run left is the owner's to clear; the other
            // user's files are left to the race.
            for (const char* own : {"-wal", "-shm", "-journal"}) {
                struct stat st;
                if (lstat((store_ + own).c_str(), &st) == 0 && st.st_uid == 0)
                    unlink((store_ + own).c_str());
            }
        }
        kill(racer, SIGKILL);
        testsupport::WaitExitCode(racer);
        unlink(crafted.c_str());
        unlink(side.c_str());
        printf("[ race %-8s ] %d runs: %d played back, %d used, %d adopted, %d refused, %d other\n", row.suffix,
               attempts, played, used, adopted, refused, other);
        EXPECT_EQ(0, played) << "the other user's journal was played back into the store";
        EXPECT_EQ(0, used) << "the other user's log was read";
        EXPECT_EQ(0, adopted) << "the other user's index was made the owner's";
        EXPECT_EQ(0, other) << "a read neither found the server nor was refused";
        EXPECT_EQ(original, ReadBytes(store_));
    }
}

}  // namespace
}  // namespace storetest
