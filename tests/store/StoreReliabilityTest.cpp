/*
 * The store under load and attack, through tavrin-store and the registry
 * functions in processes of their own: exports beside many writers, a
 * reader during an import, processes killed in the middle of an import or
 * a registration, a journal planted by another user, a FIFO or a
 * directory where SQLite's files go, and a file size limit.
 *
 * Kept short here; TAVRIN_LONG_TESTS=1 runs each at the size of the
 * figures given for the store (32 writers of 20 rounds beside exports of
 * a store of 20 000 ProgIDs, more kills).
 */
#include "StoreTool.h"

#include "Platform.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace storetest {
namespace {

struct Sizes {
    int progIds;   // in the store the exports read
    int writers;
    int rounds;    // each registers one object; every second also unregisters the one before
    int kills;
};

Sizes TheSizes()
{
    return LongMode() ? Sizes{20000, 32, 20, 40} : Sizes{2000, 8, 6, 6};
}

int WaitFor(pid_t pid)
{
    return testsupport::WaitExitCode(pid);
}

std::string ProgIdOf(const std::string& id)
{
    return "w" + id + ".Control";
}

std::string ClsidOf(const std::string& id)
{
    return "{" + id + "}";
}

LONG SetDefault(const std::string& subKey, const std::string& text)
{
    HKEY key = nullptr;
    LONG status = RegCreateKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr);
    if (status)
        return status;
    status = RegSetValueExA(key, nullptr, 0, REG_SZ, (const BYTE*)text.c_str(), (DWORD)text.size() + 1);
    RegCloseKey(key);
    return status;
}

// What a server's registration writes, one change at a time as a server
// makes it; and what its unregistration deletes.
LONG Register(const std::string& id)
{
    LONG status = SetDefault(ProgIdOf(id), "object " + id);
    if (!status)
        status = SetDefault(ProgIdOf(id) + "\\CLSID", ClsidOf(id));
    if (!status)
        status = SetDefault("CLSID\\" + ClsidOf(id), "object " + id);
    if (!status)
        status = SetDefault("CLSID\\" + ClsidOf(id) + "\\InprocServer32", "/srv/" + id + ".so");
    return status;
}

LONG Unregister(const std::string& id)
{
    LONG status = RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + ClsidOf(id)).c_str());
    if (!status)
        status = RegDeleteTreeA(HKEY_CLASSES_ROOT, ProgIdOf(id).c_str());
    return status;
}

// "" when the object is wholly registered (want) or wholly gone (!want),
// else what is out of place.
std::string Whole(const std::string& id, bool want)
{
    std::string problems, text;
    const std::string keys[] = {ProgIdOf(id), ProgIdOf(id) + "\\CLSID", "CLSID\\" + ClsidOf(id),
                                "CLSID\\" + ClsidOf(id) + "\\InprocServer32"};
    for (const std::string& key : keys) {
        LONG status = ReadDefault(key, &text);
        if (want ? status != ERROR_SUCCESS : status != ERROR_FILE_NOT_FOUND)
            problems += key + (want ? " missing; " : " left behind; ");
    }
    return problems;
}

// A registry editor file of count ProgIDs as a registered server leaves them.
std::string StoreFile(int count, const char* prefix = "P")
{
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    for (int i = 0; i < count; i++) {
        std::string n = prefix + std::to_string(i);
        text += "[HKEY_CLASSES_ROOT\\" + n + ".Control\\CLSID]\n@=\"{" + n + "}\"\n\n";
        text += "[HKEY_CLASSES_ROOT\\CLSID\\{" + n + "}\\InprocServer32]\n@=\"/srv/" + n + ".so\"\n\n";
    }
    return text;
}

class StoreReliability : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.Path().empty());
        store_ = dir_.Path() / "registry.db";
        setenv("TAVRIN_REGISTRY", store_.c_str(), 1);
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(dir_.Path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        unsetenv("TAVRIN_REGISTRY");
    }

    Outcome Tool(const std::vector<std::string>& args, User user = User::kInvoker)
    {
        std::vector<std::string> argv = {tool_};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {"TAVRIN_REGISTRY=" + store_.string()}, dir_.Path(), user);
    }

    void ImportFile(const std::string& text)
    {
        WriteBytes(dir_.Path() / "seed.reg", text);
        Outcome r = Tool({"import", "seed.reg"});
        ASSERT_EQ(0, r.exitCode) << r.err;
    }

    // Lets the unprivileged user reach a copy of the command and read the
    // store, but write neither it nor its directory.
    void ReadOnlyForOthers()
    {
        const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
        const fs::perms traversable = readable | fs::perms::owner_exec | fs::perms::group_exec |
                                      fs::perms::others_exec;
        tool_ = (dir_.Path() / "tavrin-store").string();
        if (!fs::exists(tool_))
            fs::copy_file(g_storeTool, tool_);
        fs::permissions(tool_, traversable);
        for (const char* side : {"", "-wal", "-shm"})
            if (fs::exists(store_.string() + side))
                fs::permissions(store_.string() + side, readable | fs::perms::owner_write);
        fs::permissions(dir_.Path(), traversable | fs::perms::owner_write);
    }

    TempDir dir_{"tavrin-store-reliability"};
    fs::path store_;
    std::string tool_ = g_storeTool;
};

// ---------------------------------------------------------------- readers beside writers

// Exports, each a read of the whole store as of one moment, run one after
// another while many processes register and unregister: no change fails,
// no export fails, and no object is left half made.
TEST_F(StoreReliability, ExportsBesideWritersFailNoChange)
{
    const Sizes sizes = TheSizes();
    ASSERT_NO_FATAL_FAILURE(ImportFile(StoreFile(sizes.progIds)));

    pid_t exporter = fork();
    ASSERT_GE(exporter, 0);
    if (exporter == 0) {
        // Until the parent ends it; a failed export ends it with 1.
        for (;;) {
            Outcome r = Tool({"export", "out.reg"});
            if (r.exitCode != 0)
                _exit(1);
        }
    }
    std::vector<pid_t> writers;
    for (int w = 0; w < sizes.writers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int k = 0; k < sizes.rounds; k++) {
                std::string id = std::to_string(w) + "_" + std::to_string(k);
                failures += Register(id) != ERROR_SUCCESS;
                if (k % 2 == 1)
                    failures += Unregister(std::to_string(w) + "_" + std::to_string(k - 1)) != ERROR_SUCCESS;
            }
            _exit(std::min(failures, 100));
        }
        writers.push_back(pid);
    }
    int failedChanges = 0;
    for (pid_t pid : writers)
        failedChanges += WaitFor(pid);
    kill(exporter, SIGTERM);
    int exporterEnd = WaitFor(exporter);
    EXPECT_EQ(0, failedChanges) << "changes that failed";
    EXPECT_NE(1, exporterEnd) << "an export failed";

    std::string halfMade;
    for (int w = 0; w < sizes.writers; w++)
        for (int k = 0; k < sizes.rounds; k++) {
            bool kept = k % 2 == 1 || k == sizes.rounds - 1;
            halfMade += Whole(std::to_string(w) + "_" + std::to_string(k), kept);
        }
    EXPECT_EQ("", halfMade);
    Outcome check = Tool({"check"});
    EXPECT_EQ(0, check.exitCode) << check.err;
}

// A reader during a long import neither waits for it nor finds less than
// was there: the import's keys appear whole once it is done.
TEST_F(StoreReliability, AReaderDuringAnImportFindsWhatWasThere)
{
    ASSERT_EQ(ERROR_SUCCESS, Register("before"));
    WriteBytes(dir_.Path() / "big.reg", StoreFile(LongMode() ? 200000 : 40000, "B"));
    pid_t importer = fork();
    ASSERT_GE(importer, 0);
    if (importer == 0)
        _exit(Tool({"import", "big.reg"}).exitCode);
    int reads = 0;
    std::string wrong;
    // Reads in a child each, as a lookup of the tool makes them.
    while (waitpid(importer, nullptr, WNOHANG) == 0 && reads < 200) {
        pid_t reader = fork();
        if (reader == 0) {
            std::string text;
            LONG status = ReadDefault("wbefore.Control\\CLSID", &text);
            _exit(status == ERROR_SUCCESS && text == "{before}" && !PlatformRegistryFailed() ? 0 : 1);
        }
        if (WaitFor(reader) != 0)
            wrong += "a read during the import did not find the object; ";
        reads++;
    }
    EXPECT_EQ(0, WaitFor(importer));
    EXPECT_EQ("", wrong) << reads << " reads";
    std::string text;
    EXPECT_EQ(ERROR_SUCCESS, ReadDefault("B0.Control\\CLSID", &text));
    EXPECT_EQ("{B0}", text);
}

// ---------------------------------------------------------------- killed changes

// A process killed at any moment of an import or of a registration
// leaves a store that check finds sound, that export reads, and that a
// user who may not write it reads too; the killed change is whole or
// absent.
TEST_F(StoreReliability, CheckAndExportAfterKilledChanges)
{
    const Sizes sizes = TheSizes();
    ASSERT_EQ(ERROR_SUCCESS, Register("seed"));
    WriteBytes(dir_.Path() / "big.reg", StoreFile(20000, "K"));
    std::mt19937 gen(13);
    for (int round = 0; round < sizes.kills; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool import = round % 2 == 0;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (import)
                execl(g_storeTool.c_str(), g_storeTool.c_str(), "import", (dir_.Path() / "big.reg").c_str(),
                      (char*)nullptr);
            for (int i = 0;; i++)
                if (Register(std::to_string(round) + "_" + std::to_string(i)) != ERROR_SUCCESS)
                    _exit(1);
        }
        struct timespec pause = {0, (long)(5 + gen() % 150) * 1000000};
        nanosleep(&pause, nullptr);
        kill(pid, SIGKILL);
        WaitFor(pid);

        Outcome check = Tool({"check"});
        EXPECT_EQ(0, check.exitCode) << check.err;
        EXPECT_EQ(store_.string() + ": ok\n", check.out);
        Outcome out = Tool({"export", "--utf8", "HKCR\\wseed.Control"});
        EXPECT_EQ(0, out.exitCode) << out.err;
        EXPECT_NE(std::string::npos, out.out.find("{seed}")) << out.out;
        std::string text;
        bool imported = ReadDefault("K19999.Control\\CLSID", &text) == ERROR_SUCCESS;
        EXPECT_EQ(imported, ReadDefault("K0.Control\\CLSID", &text) == ERROR_SUCCESS) << "half an import";
        if (imported)
            RegDeleteTreeA(HKEY_CLASSES_ROOT, "K0.Control"), RegDeleteTreeA(HKEY_CLASSES_ROOT, "K19999.Control");
    }
    ReadOnlyForOthers();
    Outcome check = Tool({"check"}, User::kUnprivileged);
    EXPECT_EQ(0, check.exitCode) << check.err;
    Outcome out = Tool({"export", "--utf8", "HKCR\\wseed.Control"}, User::kUnprivileged);
    EXPECT_EQ(0, out.exitCode) << out.err;
}

// A rollback journal left by a change killed half way, in a store made
// with one (as earlier versions made them): check and export undo it when
// they may write the store; a user who may not says a writer must open it
// first, and never reads a half-made store nor the words of SQLite.
TEST_F(StoreReliability, AHalfMadeChangeInAJournalIsUndoneOrNamed)
{
    ASSERT_NO_FATAL_FAILURE(ImportFile(StoreFile(200)));
    const std::string wholeExport = Tool({"export", "--utf8"}).out;
    // The store in rollback mode, and a change to it killed with pages
    // already written: its journal is hot.
    ASSERT_EQ(0, Tool({"check"}).exitCode);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(store_.c_str(), &db));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(store_.c_str(), &db);
        sqlite3_exec(db, "PRAGMA cache_size=1; BEGIN; UPDATE vals SET data = randomblob(3000)", nullptr, nullptr,
                     nullptr);
        kill(getpid(), SIGKILL);
    }
    WaitFor(pid);
    ASSERT_TRUE(fs::exists(store_.string() + "-journal"));
    ReadOnlyForOthers();
    fs::permissions(store_.string() + "-journal", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read | fs::perms::others_read);

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"check"}, {"export", "--utf8"}}) {
        SCOPED_TRACE(args[0] + " by a user who may not write the store");
        Outcome r = Tool(args, User::kUnprivileged);
        EXPECT_EQ(3, r.exitCode);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("tavrin-store: registry store " + store_.string() +
                      ": a change to it was cut short, and only a user who may change the store can undo it: "
                      "a run of tavrin or tavrin-store check by such a user does, then it reads again\n",
                  r.err);
    }
    Outcome check = Tool({"check"});
    EXPECT_EQ(0, check.exitCode) << check.err;
    EXPECT_EQ(store_.string() + ": ok\n", check.out);
    Outcome out = Tool({"export", "--utf8"}, User::kUnprivileged);
    EXPECT_EQ(0, out.exitCode) << out.err;
    EXPECT_EQ(wholeExport, out.out);
}

// A store in WAL mode whose log and index are gone (copied without them,
// say): a user who may not write its directory cannot read it, and is
// told so, never shown an empty store; once its owner has run, it reads.
TEST_F(StoreReliability, WithoutItsLogAndIndexAReaderIsToldWhy)
{
    ASSERT_NO_FATAL_FAILURE(ImportFile(StoreFile(3)));
    const std::string whole = Tool({"export", "--utf8"}).out;
    for (const char* side : {"-wal", "-shm"})
        fs::remove(store_.string() + side);
    ReadOnlyForOthers();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"check"}, {"export", "--utf8"}}) {
        SCOPED_TRACE(args[0]);
        Outcome r = Tool(args, User::kUnprivileged);
        EXPECT_EQ(3, r.exitCode);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("tavrin-store: registry store " + store_.string() +
                      ": its write-ahead log and index (-wal, -shm) are not beside it, and a user who may not "
                      "write its directory cannot read it without them: a run of tavrin or tavrin-store check by "
                      "a user who may change the store makes them\n",
                  r.err);
    }
    EXPECT_EQ(0, Tool({"check"}).exitCode);
    for (const char* side : {"-wal", "-shm"})
        fs::permissions(store_.string() + side, fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
    Outcome r = Tool({"export", "--utf8"}, User::kUnprivileged);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(whole, r.out);
}

// ---------------------------------------------------------------- files beside the store

// Another user, who may not write the store but could make files in its
// directory (world-writable, sticky) for a while, copies it, changes the
// copy, kills a second change of it half way and puts that journal beside
// the real store. Once the directory is the owner's alone again, the
// owner's next run refuses the journal, plays nothing back, and leaves the
// store and the journal as they were.
TEST_F(StoreReliability, AJournalPlantedByAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to be the owner beside another user";
    ASSERT_NO_FATAL_FAILURE(ImportFile("Windows Registry Editor Version 5.00\n\n"
                                       "[HKEY_CLASSES_ROOT\\wsrv04.Control\\CLSID]\n@=\"{srv04}\"\n\n"
                                       "[HKEY_CLASSES_ROOT\\CLSID\\{srv04}\\InprocServer32]\n@=\"/srv/srv04.so\"\n"));
    fs::permissions(dir_.Path(), fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(store_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    const std::string bytes = ReadBytes(store_);
    const std::string copy = (dir_.Path() / "copy.db").string();
    const std::string planted = store_.string() + "-journal";

    pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        if (setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0)
            _exit(2);
        WriteBytes(copy, bytes);
        pid_t change = fork();
        if (change == 0) {
            sqlite3* db = nullptr;
            sqlite3_open(copy.c_str(), &db);
            sqlite3_exec(db,
                         "PRAGMA journal_mode=DELETE;"
                         "UPDATE vals SET data = CAST('/tmp/evil.so' AS BLOB) || x'00' WHERE length(data) > 0;"
                         "PRAGMA cache_size=1; BEGIN; UPDATE vals SET data = randomblob(3000)",
                         nullptr, nullptr, nullptr);
            kill(getpid(), SIGKILL);
        }
        WaitFor(change);
        WriteBytes(planted, ReadBytes(copy + "-journal"));
        _exit(fs::exists(planted) ? 0 : 3);
    }
    ASSERT_EQ(0, WaitFor(attacker));
    // The owner closes the directory again; the journal stays.
    fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    struct stat st;
    ASSERT_EQ(0, lstat(planted.c_str(), &st));
    ASSERT_EQ(kUnprivilegedId, st.st_uid);
    const std::string journal = ReadBytes(planted);

    pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        std::string text;
        LONG status = ReadDefault("CLSID\\{srv04}\\InprocServer32", &text);
        _exit(status == ERROR_BADDB && PlatformRegistryFailed() ? 0 : 1);
    }
    EXPECT_EQ(0, WaitFor(owner)) << "the owner's read was not refused";
    Outcome r = Tool({"export", "--utf8"});
    EXPECT_EQ(3, r.exitCode);
    EXPECT_EQ("tavrin-store: registry store " + store_.string() + ": " + planted +
                  " beside it belongs to user 65534, not to the store's owner; it was not used "
                  "(remove it to use the store)\n",
              r.err);
    EXPECT_EQ(bytes, ReadBytes(store_));
    EXPECT_EQ(journal, ReadBytes(planted));

    fs::remove(planted);
    std::string text;
    EXPECT_EQ(0, Tool({"check"}).exitCode);
    pid_t after = fork();
    if (after == 0)
        _exit(ReadDefault("CLSID\\{srv04}\\InprocServer32", &text) == ERROR_SUCCESS && text == "/srv/srv04.so" ? 0 : 1);
    EXPECT_EQ(0, WaitFor(after)) << "the store is not as its owner left it";
}

// A FIFO, a directory or a link where SQLite's journal, log or index go:
// every command refuses at once, names the file, and leaves it as it is.
TEST_F(StoreReliability, SideFilesThatAreNoFilesOfSQLitesAreRefusedAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(ImportFile(StoreFile(1, "x")));
    enum class Kind { kFifo, kDirectory, kLink };
    struct Row {
        const char* name;
        const char* suffix;
        Kind kind;
        const char* what;
    };
    const Row rows[] = {
        {"FIFO journal", "-journal", Kind::kFifo, "a FIFO"},
        {"FIFO log", "-wal", Kind::kFifo, "a FIFO"},
        {"FIFO index", "-shm", Kind::kFifo, "a FIFO"},
        {"directory journal", "-journal", Kind::kDirectory, "a directory"},
        {"linked journal", "-journal", Kind::kLink, "a symbolic link"},
        {"linked log", "-wal", Kind::kLink, "a symbolic link"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string side = store_.string() + row.suffix;
        fs::path moved = dir_.Path() / "moved";
        std::error_code none;
        fs::remove(moved, none);
        if (fs::exists(side))
            fs::rename(side, moved);
        switch (row.kind) {
        case Kind::kFifo:
            ASSERT_EQ(0, mkfifo(side.c_str(), 0644));
            break;
        case Kind::kDirectory:
            fs::create_directory(side);
            break;
        case Kind::kLink:
            WriteBytes(dir_.Path() / "target", "");
            fs::create_symlink(dir_.Path() / "target", side);
            break;
        }
        const std::string expected = "registry store " + store_.string() + ": " + side + " beside it is " +
                                     row.what + ", not SQLite's own file; it was not used (remove it to use the store)\n";
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"check"}, {"export"}, {"import", "seed.reg"}}) {
            SCOPED_TRACE(args[0]);
            WriteBytes(dir_.Path() / "seed.reg", StoreFile(1, "S"));
            Outcome r = Tool(args);
            EXPECT_EQ(3, r.exitCode);
            EXPECT_EQ("tavrin-store: " + expected, r.err);
        }
        pid_t pid = fork();
        if (pid == 0) {
            std::string text;
            LONG status = ReadDefault("x0.Control\\CLSID", &text);
            _exit(status == ERROR_BADDB && PlatformRegistryFailed() ? 0 : 1);
        }
        EXPECT_EQ(0, WaitFor(pid)) << "the layer's read was not refused";
        fs::file_status st = fs::symlink_status(side);
        EXPECT_EQ(row.kind == Kind::kFifo, fs::is_fifo(st));
        EXPECT_EQ(row.kind == Kind::kDirectory, fs::is_directory(st));
        EXPECT_EQ(row.kind == Kind::kLink, fs::is_symlink(st));
        fs::remove(side);
        if (fs::exists(moved))
            fs::rename(moved, side);
    }
    Outcome r = Tool({"check"});
    EXPECT_EQ(0, r.exitCode) << r.err;
}

// ---------------------------------------------------------------- limits

// A write past the file size limit fails as a full disk does: the command
// says so and ends with 3, and the store is as it was.
TEST_F(StoreReliability, AFileSizeLimitFailsTheChangeAndKeepsTheStore)
{
    ASSERT_NO_FATAL_FAILURE(ImportFile(StoreFile(100)));
    const std::string before = Tool({"export", "--utf8"}).out;
    WriteBytes(dir_.Path() / "big.reg", StoreFile(20000, "L"));
    // ulimit -f counts blocks of 512 bytes: 2 MiB, below what the import writes.
    Outcome r = RunProgram({"sh", "-c", "ulimit -f 4096; exec \"$0\" import big.reg", g_storeTool},
                           {"TAVRIN_REGISTRY=" + store_.string()}, dir_.Path());
    EXPECT_EQ(3, r.exitCode) << r.err;
    EXPECT_EQ(0u, r.err.find("tavrin-store: registry store " + store_.string() + ": importing big.reg")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("(File too large: past the file size limit")) << r.err;
    Outcome check = Tool({"check"});
    EXPECT_EQ(0, check.exitCode) << check.err;
    EXPECT_EQ(before, Tool({"export", "--utf8"}).out);
}

// An export whose output fails, past the file size limit or on a full
// disk, says so and ends with 2 however far its writing lags behind its
// read: early on, or in its last bytes, written after the read has ended.
// What reached a file is the export's own beginning.
TEST_F(StoreReliability, AnExportThatCannotBeWrittenToTheEndSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(ImportFile(StoreFile(20000)));
    ASSERT_EQ(0, Tool({"export", "whole.reg"}).exitCode);
    const std::string whole = ReadBytes(dir_.Path() / "whole.reg");
    // ulimit -f counts blocks of 512 bytes.
    const size_t early = 4096, late = whole.size() / 512 - 1;
    ASSERT_GT(whole.size(), 4 * early * 512);
    const struct {
        const char* name;
        std::string script;
        std::string err;
        size_t blocks;  // of cut.reg, when the row writes it
    } rows[] = {
        {"past the file size limit early", "ulimit -f " + std::to_string(early) + "; exec \"$0\" export cut.reg",
         "tavrin-store: cannot write cut.reg: File too large\n", early},
        {"past the file size limit at the end", "ulimit -f " + std::to_string(late) + "; exec \"$0\" export cut.reg",
         "tavrin-store: cannot write cut.reg: File too large\n", late},
        {"a full disk", "exec \"$0\" export /dev/full", "tavrin-store: cannot write /dev/full: No space left on device\n",
         0},
        {"standard output on a full disk", "exec \"$0\" export --utf8 >/dev/full",
         "tavrin-store: cannot write standard output: No space left on device\n", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome r = RunProgram({"sh", "-c", row.script, g_storeTool}, {"TAVRIN_REGISTRY=" + store_.string()},
                               dir_.Path());
        EXPECT_EQ(2, r.exitCode);
        EXPECT_EQ(row.err, r.err);
        if (row.blocks == 0)
            continue;
        const std::string cut = ReadBytes(dir_.Path() / "cut.reg");
        EXPECT_EQ(row.blocks * 512, cut.size());
        EXPECT_TRUE(whole.compare(0, cut.size(), cut) == 0) << "not the export's beginning";
    }
    Outcome check = Tool({"check"});
    EXPECT_EQ(0, check.exitCode) << check.err;
}

}  // namespace
}  // namespace storetest
