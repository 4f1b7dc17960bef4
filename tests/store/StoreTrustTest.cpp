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
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace storetest {
namespace {

const char kServerKey[] = "CLSID\\{srv04}\\InprocServer32";
const char kServer[] = "/srv/srv04.so";
const char kEvil[] = "/tmp/evil.so";

const char kSeed[] = "Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_CLASSES_ROOT\\wsrv04.Control\\CLSID]\n@=\"{srv04}\"\n\n"
                     "[HKEY_CLASSES_ROOT\\CLSID\\{srv04}\\InprocServer32]\n@=\"/srv/srv04.so\"\n";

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

// ---------------------------------------------------------------- side files and directories
// A hot journal beside a store in WAL mode, the owner's own and of a
// change cut short in a copy that was in rollback mode: a WAL store has
// no journal, and never plays one back, whoever's it is.
TEST_F(StoreTrust, AStoreInWalModeNeverPlaysBackAJournal)
{
    ASSERT_NO_FATAL_FAILURE(StoreAlone());
    const std::string original = ReadBytes(store_);
    const std::string copy = (dir_.Path() / "j.db").string();
    ASSERT_NO_FATAL_FAILURE(ChangeCopy(copy,
                                       "PRAGMA journal_mode=DELETE; UPDATE vals SET data = CAST('" +
                                           std::string(kEvil) +
                                           "' AS BLOB) || x'00' WHERE length(data) > 0; PRAGMA cache_size=1; "
                                           "BEGIN; UPDATE vals SET data = randomblob(3000)",
                                       true));
    const std::string journal = store_ + "-journal";
    WriteBytes(journal, ReadBytes(copy + "-journal"));
    ASSERT_EQ(0, chmod(journal.c_str(), 0600));
    EXPECT_EQ(Read::kTheServer, ReadInChild());
    Outcome check = Tool({"check"});
    EXPECT_EQ(0, check.exitCode) << check.err;
    EXPECT_EQ(Read::kTheServer, ReadInChild());
    EXPECT_TRUE(Exists(journal)) << "left as it was";
}


// A side file of the store's owner that others may write (as a won race
// left one) is refused by every command and by the layer, and left as it
// is; so is the store itself.
TEST_F(StoreTrust, ASideFileThatOthersMayWriteIsRefused)
{
    for (const char* suffix : {"-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        const std::string side = store_ + suffix;
        ASSERT_TRUE(Exists(side));
        ASSERT_EQ(0, chmod(side.c_str(), 0666));
        const std::string expected = "registry store " + store_ + ": " + side +
                                     " beside it may be written by others than its owner (mode 0666); it was not "
                                     "used (chmod go-w it once sure that nobody else wrote it, else remove it)\n";
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"check"}, {"export", "--utf8"}, {"import", "seed.reg"}}) {
            SCOPED_TRACE(args[0]);
            Outcome r = Tool(args);
            EXPECT_EQ(3, r.exitCode);
            EXPECT_EQ("", r.out);
            EXPECT_EQ("tavrin-store: " + expected, r.err);
        }
        EXPECT_EQ(Read::kRefused, ReadInChild());
        struct stat st;
        ASSERT_EQ(0, lstat(side.c_str(), &st));
        EXPECT_EQ(0666u, st.st_mode & 0777);
        ASSERT_EQ(0, chmod(side.c_str(), 0600));
        EXPECT_EQ(Read::kTheServer, ReadInChild());
    }
    // The store itself, whose writers name the servers that root loads.
    ASSERT_EQ(0, chmod(store_.c_str(), 0664));
    Outcome r = Tool({"check"});
    EXPECT_EQ(3, r.exitCode);
    EXPECT_EQ("tavrin-store: registry store " + store_ +
                  ": others than its owner may write it (mode 0664); it is not used until it is its owner's alone "
                  "(chmod go-w " + store_ + " and its -wal and -shm, once sure that nobody else wrote them)\n",
              r.err);
    EXPECT_EQ(Read::kRefused, ReadInChild());
    ASSERT_EQ(0, chmod(store_.c_str(), 0600));
    EXPECT_EQ(Read::kTheServer, ReadInChild());
}

// A store whose own directory others may write, sticky or not, or with a
// directory above it that others may write and that is not sticky, or
// that belongs to another user, is refused for every user, root too; the
// message names the directory and says what to do.
TEST_F(StoreTrust, ADirectoryThatOthersMayWriteRefusesTheStore)
{
    const fs::path below = dir_.Path() / "below";
    fs::create_directories(below / "inner");
    const std::string inner = (below / "inner" / "registry.db").string();
    WriteBytes(inner, ReadBytes(store_));
    ASSERT_EQ(0, chmod(inner.c_str(), 0644));
    ASSERT_EQ(0, chmod(dir_.Path().c_str(), 0755));
    ASSERT_EQ(0, chmod(below.c_str(), 0755));
    ASSERT_EQ(0, chmod((below / "inner").c_str(), 0755));
    struct Row {
        const char* name;
        fs::path dir;
        mode_t mode;
        uid_t owner;
        std::string says;  // after "bad ownership or modes for directory DIR: "
    };
    const Row rows[] = {
        {"its own, world-writable", below / "inner", 0777, 0,
         "others may write it (mode 0777); make it writable by its owner only (chmod go-w " +
             (below / "inner").string() + "), or keep the store in a directory of its own"},
        {"its own, sticky", below / "inner", 01777, 0,
         "others may write it (mode 1777), and even when it is sticky anyone may put new files beside the store; "
         "make it writable by its owner only (chmod go-w " +
             (below / "inner").string() + "), or keep the store in a directory of its own"},
        {"its own, group-writable", below / "inner", 0775, 0,
         "others may write it (mode 0775); make it writable by its owner only (chmod go-w " +
             (below / "inner").string() + "), or keep the store in a directory of its own"},
        {"above, world-writable", below, 0777, 0,
         "others may write it (mode 0777) and so rename what lies below; make it writable by its owner only "
         "(chmod go-w " +
             below.string() + ") or sticky (chmod +t " + below.string() + ")"},
        {"above, another user's", below, 0755, kUnprivilegedId,
         "it belongs to user 65534, neither root nor the store's owner; give it to root or to the store's owner, "
         "or keep the store elsewhere"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(0, chmod(row.dir.c_str(), row.mode));
        ASSERT_EQ(0, chown(row.dir.c_str(), row.owner, row.owner));
        const std::string expected = "tavrin-store: registry store " + inner + ": bad ownership or modes for directory " +
                                     row.dir.string() + ": " + row.says + " (the store is not used until then)\n";
        for (User user : {User::kInvoker, User::kUnprivileged}) {
            Outcome r = RunProgram({g_storeTool, "export", "--utf8"}, {"TAVRIN_REGISTRY=" + inner}, dir_.Path(), user);
            EXPECT_EQ(3, r.exitCode) << (user == User::kInvoker ? "root" : "another user");
            EXPECT_EQ(expected, r.err);
        }
        setenv("TAVRIN_REGISTRY", inner.c_str(), 1);
        EXPECT_EQ(Read::kRefused, ReadInChild());
        setenv("TAVRIN_REGISTRY", store_.c_str(), 1);
        ASSERT_EQ(0, chmod(row.dir.c_str(), 0755));
        ASSERT_EQ(0, chown(row.dir.c_str(), 0, 0));
    }
    Outcome r = RunProgram({g_storeTool, "check"}, {"TAVRIN_REGISTRY=" + inner}, dir_.Path());
    EXPECT_EQ(0, r.exitCode) << r.err;
}

// The directories a first change makes for a new store are open to no
// one but their owner whatever the umask, and the store and its side
// files are its owner's alone; another user may not read it, which is
// the answer of a user without the right (a plain refusal from
// tavrin-store), and makes nothing beside it.
TEST_F(StoreTrust, ANewStoreIsItsOwnersAlone)
{
    ASSERT_EQ(0, chmod(dir_.Path().c_str(), 0755));
    const fs::path made = dir_.Path() / "made" / "deeper";
    const std::string store = (made / "registry.db").string();
    WriteBytes(dir_.Path() / "seed.reg", kSeed);
    Outcome in = RunProgram({"sh", "-c", "umask 000; exec \"$0\" import seed.reg", g_storeTool},
                            {"TAVRIN_REGISTRY=" + store}, dir_.Path());
    ASSERT_EQ(0, in.exitCode) << in.err;
    for (const fs::path& dir : {dir_.Path() / "made", made}) {
        struct stat st;
        ASSERT_EQ(0, stat(dir.c_str(), &st));
        EXPECT_EQ(0755u, st.st_mode & 07777) << dir;
    }
    for (const char* side : {"", "-wal", "-shm"}) {
        struct stat st;
        ASSERT_EQ(0, stat((store + side).c_str(), &st)) << side;
        EXPECT_EQ(0600u, st.st_mode & 07777) << side;
    }
    Outcome r = RunProgram({g_storeTool, "export", "--utf8"}, {"TAVRIN_REGISTRY=" + store}, dir_.Path(),
                           User::kUnprivileged);
    EXPECT_EQ(3, r.exitCode);
    EXPECT_EQ("tavrin-store: registry store " + store + ": this user may not read it (Permission denied)\n", r.err);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stderr) || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0)
            _exit(4);
        setenv("TAVRIN_REGISTRY", store.c_str(), 1);
        std::string text;
        LONG status = ReadDefault(kServerKey, &text);
        _exit(status == ERROR_ACCESS_DENIED && !PlatformRegistryFailed() ? 0 : 1);
    }
    EXPECT_EQ(0, testsupport::WaitExitCode(pid)) << "not the answer of a user without the right";
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(made))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"registry.db", "registry.db-shm", "registry.db-wal"}), names);
}

// ---------------------------------------------------------------- waits

// Another process holds locks of the log's index: read locks on every
// lock byte (as any reader may), or write locks on them (as a process in
// exclusive mode does). A registration, a read and an export each end in
// the busy status within the one bound on waiting, said so once, never
// after SQLite's own retries of 10 s and more a statement.
TEST_F(StoreTrust, ALockHeldOnTheIndexEndsInBusyWithinTheBound)
{
    // SQLite's lock bytes in the index: the writer's, the checkpointer's,
    // recovery's and the five read marks.
    const off_t kLockBytes = 120;
    const off_t kLockCount = 8;
    // The watchdog, not a measure: a run past it was held up unbounded.
    const unsigned kWatchdogSeconds = 12;
    for (short type : {(short)F_RDLCK, (short)F_WRLCK}) {
        SCOPED_TRACE(type == F_RDLCK ? "read locks" : "write locks");
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(ready[0]);
            int fd = open((store_ + "-shm").c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
            struct flock lock = {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            lock.l_start = kLockBytes;
            lock.l_len = kLockCount;
            char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        ASSERT_EQ(1, read(ready[0], &ok, 1));
        close(ready[0]);
        ASSERT_EQ(1, ok) << "the locks were not taken";

        // All at once: each waits the whole bound.
        struct Op {
            const char* name;
            bool change;
            fs::path err;
            pid_t pid;
        };
        std::vector<Op> ops = {{"registration", true, dir_.Path() / "change.txt", -1},
                               {"read", false, dir_.Path() / "read.txt", -1}};
        if (type == F_RDLCK)
            ops.pop_back();  // the read of a store that no change holds up needs no lock but its own
        for (Op& op : ops) {
            op.pid = fork();
            ASSERT_GE(op.pid, 0);
            if (op.pid == 0) {
                alarm(kWatchdogSeconds);
                if (!freopen(op.err.c_str(), "w", stderr))
                    _exit(4);
                std::string text;
                LONG status;
                if (op.change) {
                    HKEY key = nullptr;
                    status = RegCreateKeyExA(HKEY_CLASSES_ROOT, "late.Control", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr);
                    if (!status)
                        status = RegSetValueExA(key, nullptr, 0, REG_SZ, (const BYTE*)"x", 2);
                } else {
                    status = ReadDefault(kServerKey, &text);
                }
                _exit(status == 170 && PlatformRegistryFailed() ? 0 : 1);
            }
        }
        Outcome exported;
        if (type == F_WRLCK)
            exported = RunProgram({"sh", "-c", "ulimit -t 60; exec \"$0\" export --utf8", g_storeTool},
                                  {"TAVRIN_REGISTRY=" + store_}, dir_.Path());
        for (const Op& op : ops) {
            SCOPED_TRACE(op.name);
            EXPECT_EQ(0, testsupport::WaitExitCode(op.pid)) << "not busy, or held past the watchdog (exit 142)";
            // Said once, whether the wait was in the change or in the read before it.
            std::string said = ReadBytes(op.err);
            EXPECT_EQ(0u, said.find("tavrin: gave up waiting for registry store " + store_ +
                                    ": other processes held it for more than 5 s"))
                << said;
            EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
        }
        if (type == F_WRLCK) {
            EXPECT_EQ(3, exported.exitCode);
            EXPECT_EQ("tavrin-store: registry store " + store_ + ": other processes held it for more than 5 s\n",
                      exported.err);
        }
        kill(holder, SIGKILL);
        testsupport::WaitExitCode(holder);
    }
    EXPECT_EQ(Read::kTheServer, ReadInChild());
}

// ---------------------------------------------------------------- a store that cannot be opened

// A store on a file system mounted read-only, without its log and index
// beside it, cannot be read by anyone: no "not found" and no empty
// listing, but a failure of the registry that names the file and why.
TEST_F(StoreTrust, AStoreOnAReadOnlyMountWithoutItsSideFilesIsAFailure)
{
    ASSERT_NO_FATAL_FAILURE(StoreAlone());
    TempDir mountPoint("tavrin-store-trust-ro");
    ASSERT_FALSE(mountPoint.Path().empty());
    const std::string store = (mountPoint.Path() / "registry.db").string();
    const fs::path err = dir_.Path() / "stderr.txt";
    const fs::path exported = dir_.Path() / "export.txt";
    const fs::path tool = dir_.Path() / "tool.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A mount of this child's own, gone with it.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir_.Path().c_str(), mountPoint.Path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, mountPoint.Path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            _exit(77);
        Outcome r = RunProgram({g_storeTool, "export", "--utf8"}, {"TAVRIN_REGISTRY=" + store}, dir_.Path());
        WriteBytes(exported, std::to_string(r.exitCode) + " " + r.err);
        if (!g_tool.empty()) {
            std::string runs;
            for (const std::vector<std::string>& args :
                 std::vector<std::vector<std::string>>{{"-f", "srv04.ocx"}, {"-f", "wsrv04.ocx"}, {"-l"}}) {
                std::vector<std::string> argv = {g_tool};
                argv.insert(argv.end(), args.begin(), args.end());
                Outcome t = RunProgram(argv, {"TAVRIN_REGISTRY=" + store}, dir_.Path());
                runs += std::to_string(t.exitCode) + " [" + t.out + "] " + t.err;
            }
            WriteBytes(tool, runs);
        }
        if (!freopen(err.c_str(), "w", stderr))
            _exit(4);
        setenv("TAVRIN_REGISTRY", store.c_str(), 1);
        std::string text;
        LONG status = ReadDefault(kServerKey, &text);
        _exit(status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && PlatformRegistryFailed() ? 0 : 2);
    }
    int code = testsupport::WaitExitCode(pid);
    if (code == 77)
        GTEST_SKIP() << "no read-only bind mount here";
    EXPECT_EQ(0, code) << "the layer read no failure";
    const std::string why = "cannot be read: " + store +
                            "-wal is not beside it: its file system is mounted read-only, and a store in WAL mode "
                            "is read through its log and index (-wal, -shm), which must then be beside it\n";
    EXPECT_EQ("3 tavrin-store: registry store " + store + ": " + why, ReadBytes(exported));
    EXPECT_EQ("tavrin: cannot use registry store " + store + ": " + why, ReadBytes(err));
    // The tool: -f by the server's file name and by a ProgID, and -l, each
    // ending with 5 after one line, never "not found" nor an empty list.
    if (!g_tool.empty()) {
        std::string expected;
        for (int i = 0; i < 3; i++)
            expected += "5 [] tavrin: cannot use registry store " + store + ": " + why;
        EXPECT_EQ(expected, ReadBytes(tool));
    }
}

// The store's path a link that another process points, again and again,
// at one of two copies of the store or at a directory, while the owner
// reads: each read finds the server or fails as the layer's failure
// (the tool's exit 5), never "not found" nor the empty registry of a
// refused right, whichever the link led to at the look and at the open.
TEST_F(StoreTrust, AStoreBehindARacedLinkIsReadOrAFailure)
{
    const int attempts = LongMode() ? 1000 : 150;
    ASSERT_NO_FATAL_FAILURE(StoreAlone());
    const std::string copies[] = {(dir_.Path() / "a.db").string(), (dir_.Path() / "b.db").string()};
    const std::string directory = (dir_.Path() / "d").string();
    WriteBytes(copies[1], ReadBytes(store_));
    ASSERT_EQ(0, rename(store_.c_str(), copies[0].c_str()));
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    ASSERT_EQ(0, symlink(copies[0].c_str(), store_.c_str()));
    pid_t flipper = fork();
    ASSERT_GE(flipper, 0);
    if (flipper == 0) {
        const std::string next = store_ + ".next";
        for (unsigned i = 0;; i++) {
            const std::string& target = i % 3 == 2 ? directory : copies[i % 3];
            unlink(next.c_str());
            if (symlink(target.c_str(), next.c_str()) != 0 || rename(next.c_str(), store_.c_str()) != 0)
                _exit(2);
        }
    }
    int found = 0, refused = 0, other = 0;
    for (int i = 0; i < attempts; i++) {
        Read read = ReadInChild();
        found += read == Read::kTheServer;
        refused += read == Read::kRefused;
        other += read != Read::kTheServer && read != Read::kRefused;
    }
    kill(flipper, SIGKILL);
    EXPECT_NE(2, testsupport::WaitExitCode(flipper)) << "the link could not be flipped";
    printf("[ raced link ] %d runs: %d found, %d failed, %d other\n", attempts, found, refused, other);
    EXPECT_EQ(0, other) << "a read behind the raced link neither found the server nor failed";
    EXPECT_LT(0, found) << "no read found the store at all";
}

}  // namespace
}  // namespace storetest
