/*
 * The store copied and put back, and readers held up: a copy of the file
 * put back after the tool's changes, backups and restores beside writers
 * and readers, an export whose output nobody reads beside registrations,
 * and a change that finds the log held past its bound. The tool runs the
 * sample server; tavrin-store does the rest, each a process of its own.
 *
 * Kept short here; TAVRIN_LONG_TESTS=1 runs each on a store of 20 000
 * ProgIDs, with more writers and registrations.
 */
#include "StoreTool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace storetest {
namespace {

struct Sizes {
    int progIds;        // in the store
    int registrations;  // beside a held-up export
    int writers;        // beside backups and restores
};

Sizes TheSizes()
{
    return LongMode() ? Sizes{20000, 300, 16} : Sizes{2000, 40, 4};
}

const char kSampleClsid[] = "{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}";

// The sections of one registered object of that name, its ProgID and its
// class, under root (a key path that ends before its "\").
std::string ObjectSections(const std::string& root, const std::string& name)
{
    return "[" + root + "\\" + name + ".Control\\CLSID]\n@=\"{" + name + "}\"\n\n" + "[" + root + "\\CLSID\\{" + name +
           "}\\InprocServer32]\n@=\"/srv/" + name + ".so\"\n\n";
}

const char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

// A registry editor file of count such objects, prefix and a number each.
std::string ClassesFile(int count, const std::string& root, const char* prefix)
{
    std::string text = kHeader;
    for (int i = 0; i < count; i++)
        text += ObjectSections(root, prefix + std::to_string(i));
    return text;
}

const char kClassesRoot[] = "HKEY_CLASSES_ROOT";
// Where the backups' tests keep what no writer touches.
const char kBaseRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Base";

// "" when the texts are equal, else the first line where they part: the
// exports compared here are too long to show whole.
std::string FirstDifference(const std::string& want, const std::string& got)
{
    if (want == got)
        return "";
    size_t at = std::mismatch(want.begin(), want.begin() + std::min(want.size(), got.size()), got.begin()).first -
                want.begin();
    size_t line = std::count(want.begin(), want.begin() + at, '\n') + 1;
    size_t start = want.rfind('\n', at ? at - 1 : 0);
    start = start == std::string::npos || at == 0 ? 0 : start + 1;
    auto lineAt = [&](const std::string& text) { return text.substr(start, text.find('\n', start) - start); };
    return "line " + std::to_string(line) + ": want \"" + lineAt(want) + "\", got \"" + lineAt(got) + "\"";
}

// Six values of 12 MiB: more than 64 MiB in the store and in its export.
std::string BigFile()
{
    std::string big = kHeader;
    for (int i = 0; i < 6; i++)
        big += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big" + std::to_string(i) + "]\n@=\"" +
               std::string(12 * 1024 * 1024, (char)('a' + i)) + "\"\n\n";
    return big;
}

// Waits a little, for a condition polled by the caller.
void Pause()
{
    struct timespec pause = {0, 10 * 1000000};
    nanosleep(&pause, nullptr);
}

class StoreRestore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.Path().empty());
        ASSERT_FALSE(g_tool.empty()) << "--tool= not given";
        ASSERT_FALSE(g_sample.empty()) << "--sample= not given";
        store_ = (dir_.Path() / "registry.db").string();
        setenv("TAVRIN_REGISTRY", store_.c_str(), 1);
    }

    void TearDown() override { unsetenv("TAVRIN_REGISTRY"); }

    // tavrin-store on the store, or on another file given as the store.
    Outcome Store(const std::vector<std::string>& args, const std::string& store = "")
    {
        std::vector<std::string> argv = {g_storeTool};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {"TAVRIN_REGISTRY=" + (store.empty() ? store_ : store)}, dir_.Path());
    }

    Outcome Tool(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {g_tool};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {"TAVRIN_REGISTRY=" + store_}, dir_.Path());
    }

    // The sample server at a name of its own in the directory: each
    // registers the same class with its own path.
    std::string Server(const std::string& name)
    {
        fs::path path = dir_.Path() / name;
        if (!fs::exists(path))
            fs::create_hard_link(g_sample, path);
        return path.string();
    }

    void Import(const std::string& text, const std::string& store = "")
    {
        WriteBytes(dir_.Path() / "seed.reg", text);
        Outcome r = Store({"import", "seed.reg"}, store);
        ASSERT_EQ(0, r.exitCode) << r.err;
        ASSERT_EQ("", r.err);
    }

    std::string Export(const std::string& store = "", const std::string& key = "")
    {
        std::vector<std::string> args = {"export", "--utf8"};
        if (!key.empty())
            args.push_back(key);
        Outcome r = Store(args, store);
        EXPECT_EQ(0, r.exitCode) << r.err;
        return r.out;
    }

    void ExpectSound(const std::string& store = "")
    {
        const std::string& path = store.empty() ? store_ : store;
        Outcome r = Store({"check"}, store);
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ(path + ": ok\n", r.out);
    }

    uintmax_t LogSize()
    {
        std::error_code none;
        uintmax_t size = fs::file_size(store_ + "-wal", none);
        return none ? 0 : size;
    }

    TempDir dir_{"tavrin-store-restore"};
    std::string store_;
};

// ---------------------------------------------------------------- a copy put back

// A copy of the store put back in its place while nothing uses it, after
// the tool changed the store and ended, is the store as it was copied:
// no log of the tool's changes is played over it. Whether the copy was
// the file itself, taken while nothing used the store, or a backup.
TEST_F(StoreRestore, ACopyPutBackAfterTheToolsChangesIsTheStoreAsCopied)
{
    const Sizes sizes = TheSizes();
    for (bool plainCopy : {true, false}) {
        SCOPED_TRACE(plainCopy ? "a copy of the file" : "tavrin-store backup");
        for (const char* side : {"", "-wal", "-shm"})
            fs::remove(store_ + side);
        ASSERT_NO_FATAL_FAILURE(Import(ClassesFile(sizes.progIds, kClassesRoot, "P")));
        const std::string first = Server("first.ocx");
        ASSERT_EQ(0, Tool({first}).exitCode);
        const std::string copied = Export();
        const fs::path copy = dir_.Path() / "backup.db";
        fs::remove(copy);
        if (plainCopy) {
            fs::copy_file(store_, copy);
        } else {
            Outcome r = Store({"backup", "backup.db"});
            ASSERT_EQ(0, r.exitCode) << r.err;
            EXPECT_EQ("", r.err);
        }
        // The class registered from another file, then unregistered: the
        // tool's last change deletes it.
        ASSERT_EQ(0, Tool({Server("second.ocx")}).exitCode);
        ASSERT_EQ(0, Tool({"-u", "tavsample.ocx"}).exitCode);
        // Asked of the tool, which before now left its last change in the
        // log (tavrin-store's close would empty it).
        ASSERT_EQ("Object \"tavsample\" not found in registry.\n", Tool({"-f", "tavsample"}).out);

        fs::copy_file(copy, store_, fs::copy_options::overwrite_existing);
        Outcome found = Tool({"-f", "tavsample"});
        EXPECT_EQ(0, found.exitCode) << found.err;
        EXPECT_EQ("OleName  = tavsample\nFilePath = " + first + "\nGuid     = " + kSampleClsid + "\n", found.out);
        EXPECT_EQ("", found.err);
        ExpectSound();
        EXPECT_EQ("", FirstDifference(copied, Export()));
    }
}

// ---------------------------------------------------------------- readers held up

// An export whose output nobody reads for a while (export | sleep) beside
// registrations: it holds no read of the store meanwhile, so the log does
// not grow by each registration (before, by some 5 KB each on 2000
// ProgIDs); and what it writes at last is the store as it was when the
// export read it.
TEST_F(StoreRestore, AnExportNobodyReadsHoldsNoLogBesideRegistrations)
{
    const Sizes sizes = TheSizes();
    ASSERT_NO_FATAL_FAILURE(Import(ClassesFile(sizes.progIds, kClassesRoot, "P")));
    const std::string before = Export();
    ASSERT_GT(before.size(), 1024u * 1024 / 8) << "more than a pipe holds";

    int output[2];
    ASSERT_EQ(0, pipe(output));
    pid_t exporter = fork();
    ASSERT_GE(exporter, 0);
    if (exporter == 0) {
        dup2(output[1], 1);
        close(output[0]);
        close(output[1]);
        execl(g_storeTool.c_str(), g_storeTool.c_str(), "export", "--utf8", (char*)nullptr);
        _exit(127);
    }
    close(output[1]);
    // Until the pipe is full, the export stands writing.
    const int capacity = fcntl(output[0], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    int held = 0;
    for (int tries = 0; tries < 6000 && held < capacity; tries++) {
        Pause();
        ASSERT_EQ(0, ioctl(output[0], FIONREAD, &held));
    }
    ASSERT_GE(held, capacity) << "the export did not fill its pipe";

    for (int i = 0; i < sizes.registrations; i++) {
        Outcome r = Tool({Server("r" + std::to_string(i) + ".ocx")});
        ASSERT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("", r.err);
    }
    EXPECT_LE(LogSize(), 64u * 1024) << "the log grew beside the export";

    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(output[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, (size_t)n);
    close(output[0]);
    EXPECT_EQ(0, testsupport::WaitExitCode(exporter));
    EXPECT_EQ("", FirstDifference(before, text));
    ExpectSound();
}

// An export to a pipe larger than what its output is held in memory: the
// rest is held in a temporary file, which is gone once the export ends,
// and what comes out is what an export to a file (written at once) holds.
TEST_F(StoreRestore, AnExportToAPipePastItsMemoryComesWhole)
{
    WriteBytes(dir_.Path() / "big.reg", BigFile());
    ASSERT_EQ(0, Store({"import", "big.reg"}).exitCode);
    ASSERT_EQ(0, Store({"export", "--utf8", "direct.reg"}).exitCode);
    const fs::path temporary = dir_.Path() / "tmp";
    fs::create_directory(temporary);
    Outcome piped = RunProgram({g_storeTool, "export", "--utf8"},
                               {"TAVRIN_REGISTRY=" + store_, "TMPDIR=" + temporary.string()}, dir_.Path());
    EXPECT_EQ(0, piped.exitCode) << piped.err;
    EXPECT_EQ("", piped.err);
    const std::string direct = ReadBytes(dir_.Path() / "direct.reg");
    EXPECT_GT(direct.size(), 64u * 1024 * 1024);
    EXPECT_EQ("", FirstDifference(direct, piped.out));
    EXPECT_TRUE(fs::is_empty(temporary));
}

// A change that finds the log past its bound because a reader holds it
// (here an SQLite read of the test's own, begun before) says so once on
// standard error, for tavrin-store and for the tool alike; the change is
// made. Once the read ends the next change says nothing, and the log is
// emptied when it is done.
TEST_F(StoreRestore, AChangeSaysWhenAReaderHoldsTheLogPastItsBound)
{
    ASSERT_NO_FATAL_FAILURE(Import(ClassesFile(10, kClassesRoot, "P")));
    sqlite3* reader = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(store_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM keys", nullptr, nullptr, nullptr));

    // A log of more than 64 MiB in one change.
    WriteBytes(dir_.Path() / "big.reg", BigFile());
    const std::string said = "registry store " + store_ + ": its write-ahead log (-wal) has grown to ";
    const std::string cause = " MiB, past 64 MiB, as another process holds a read of the store that began before "
                              "those changes; the log is copied back and emptied once that read ends\n";
    auto saysHeld = [&](const std::string& program, const std::string& err) {
        const std::string start = program + ": " + said;
        return err.compare(0, start.size(), start) == 0 && err.size() > start.size() + cause.size() &&
               err.compare(err.size() - cause.size(), cause.size(), cause) == 0 &&
               std::count(err.begin(), err.end(), '\n') == 1;
    };
    Outcome imported = Store({"import", "big.reg"});
    EXPECT_EQ(0, imported.exitCode) << imported.err;
    EXPECT_TRUE(saysHeld("tavrin-store", imported.err)) << imported.err;
    Outcome registered = Tool({Server("held.ocx")});
    EXPECT_EQ(0, registered.exitCode) << registered.err;
    EXPECT_TRUE(saysHeld("tavrin", registered.err)) << registered.err;
    EXPECT_GT(LogSize(), 64u * 1024 * 1024);

    ASSERT_EQ(SQLITE_OK, sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr));
    sqlite3_close(reader);
    Outcome after = Tool({Server("after.ocx")});
    EXPECT_EQ(0, after.exitCode) << after.err;
    EXPECT_EQ("", after.err);
    EXPECT_EQ(0u, LogSize());
    Outcome found = Tool({"-f", "tavsample"});
    EXPECT_EQ("OleName  = tavsample\nFilePath = " + Server("after.ocx") + "\nGuid     = " + kSampleClsid + "\n",
              found.out);
}

// ---------------------------------------------------------------- backups and restores beside writers

// Problems with the writers' objects in an export: each writer's import
// deletes its last object and makes the next in one change, so a store
// of any moment holds at most one object of each writer (two once a
// restore brought back an older one: most), and each whole, its ProgID
// and its class with their values. "" when so.
std::string HalfMade(const std::string& exported, size_t most = 1)
{
    const std::string classes = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\";
    // Writer number -> the objects (w<writer>_<round>) of each kind found.
    std::map<std::string, std::set<std::string>> progIds, servers;
    size_t at = 0;
    while ((at = exported.find(classes, at)) != std::string::npos) {
        size_t end = exported.find('\n', at);
        std::string section = exported.substr(at + classes.size(), end - at - classes.size());
        size_t next = exported.find('\n', end + 1);
        std::string value = exported.substr(end + 1, next - end - 1);
        at = end;
        auto isObject = [&](const std::string& head, const std::string& tail, std::string* name) {
            if (section.size() <= head.size() + tail.size() || section.compare(0, head.size(), head) != 0 ||
                section.compare(section.size() - tail.size(), tail.size(), tail) != 0)
                return false;
            *name = section.substr(head.size() - 1, section.size() - head.size() - tail.size() + 1);
            return true;
        };
        std::string name;
        if (isObject("w", ".Control\\CLSID]", &name) && value == "@=\"{" + name + "}\"")
            progIds[name.substr(0, name.find('_'))].insert(name);
        else if (isObject("CLSID\\{w", "}\\InprocServer32]", &name) && value == "@=\"/srv/" + name + ".so\"")
            servers[name.substr(0, name.find('_'))].insert(name);
    }
    std::string problems;
    std::set<std::string> writers;
    for (auto& p : progIds)
        writers.insert(p.first);
    for (auto& s : servers)
        writers.insert(s.first);
    for (const std::string& w : writers)
        if (progIds[w] != servers[w] || progIds[w].size() > most)
            problems += w + ": " + std::to_string(progIds[w].size()) + " ProgIDs, " +
                        std::to_string(servers[w].size()) + " classes; ";
    return problems;
}

// Processes that run until the stop file is made, stopped and waited for
// however the test ends.
struct Children {
    fs::path stop;
    std::vector<pid_t> pids;

    ~Children() { Stop(); }
    // The sum of their exit codes.
    int Stop()
    {
        WriteBytes(stop, "");
        int codes = 0;
        for (pid_t pid : pids)
            codes += testsupport::WaitExitCode(pid);
        pids.clear();
        return codes;
    }
};

// A backup taken while writers change the store is the store of one
// moment (nothing half made, what no writer touches exact, check clean);
// a restore while they go on and readers read is one change to both (no
// writer fails, a reader sees the store before or after it, never a mix),
// and the restored store is the backup exactly.
TEST_F(StoreRestore, BackupsAndRestoresBesideWritersAndReaders)
{
    const Sizes sizes = TheSizes();
    ASSERT_NO_FATAL_FAILURE(Import(ClassesFile(sizes.progIds, kBaseRoot, "B")));
    const std::string base = Export("", kBaseRoot);
    const fs::path stop = dir_.Path() / "stop";
    const fs::path progress = dir_.Path() / "progress";

    Children writers{stop, {}};
    for (int w = 0; w < sizes.writers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            const std::string file = "w" + std::to_string(w) + ".reg";
            for (int k = 0; !fs::exists(stop); k++) {
                std::string last = "w" + std::to_string(w) + "_" + std::to_string(k - 1);
                std::string next = "w" + std::to_string(w) + "_" + std::to_string(k);
                WriteBytes(dir_.Path() / file, kHeader + std::string("[-HKEY_CLASSES_ROOT\\") + last +
                                                   ".Control]\n\n[-HKEY_CLASSES_ROOT\\CLSID\\{" + last + "}]\n\n" +
                                                   ObjectSections(kClassesRoot, next));
                Outcome r = Store({"import", file});
                failures += r.exitCode != 0;
                int fd = open(progress.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (fd >= 0 && write(fd, "+", 1) == 1)
                    close(fd);
            }
            _exit(std::min(failures, 100));
        }
        writers.pids.push_back(pid);
    }
    // Each writer under way before the backup.
    for (int tries = 0; tries < 6000 && ReadBytes(progress).size() < (size_t)sizes.writers * 3; tries++)
        Pause();

    Outcome backup = Store({"backup", "backup.db"});
    ASSERT_EQ(0, backup.exitCode) << backup.err;
    EXPECT_EQ("", backup.err);
    const std::string backupDb = (dir_.Path() / "backup.db").string();
    for (const char* side : {"-journal", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(backupDb + side)) << "the backup is one file alone: " << side;
    const std::string backedUp = Export(backupDb);
    EXPECT_EQ("", HalfMade(backedUp));
    EXPECT_NE(std::string::npos, backedUp.find("Classes\\w0_")) << "a backup of no writer's change";
    EXPECT_EQ("", FirstDifference(base, Export(backupDb, kBaseRoot)));
    ExpectSound(backupDb);

    // What no writer touches changes after the backup, and the restore
    // brings it back; a reader meanwhile sees one or the other.
    ASSERT_NO_FATAL_FAILURE(Import(kHeader + std::string("[-") + kBaseRoot +
                                   "\\B0.Control]\n\n[-" + kBaseRoot + "\\CLSID\\{B0}]\n"));
    const std::string changed = Export("", kBaseRoot);
    ASSERT_NE(base, changed);
    Children reader{stop, {fork()}};
    ASSERT_GE(reader.pids[0], 0);
    if (reader.pids[0] == 0) {
        while (!fs::exists(stop)) {
            Outcome r = Store({"export", "--utf8", kBaseRoot});
            if (r.exitCode != 0 || (r.out != base && r.out != changed))
                _exit(1);
        }
        _exit(0);
    }
    Outcome restore = Store({"restore", "backup.db"});
    EXPECT_EQ(0, restore.exitCode) << restore.err;
    EXPECT_EQ("", restore.err);
    EXPECT_EQ("", FirstDifference(base, Export("", kBaseRoot)));
    EXPECT_EQ("", HalfMade(Export(), 2));
    ExpectSound();

    EXPECT_EQ(0, writers.Stop()) << "writers' changes that failed";
    EXPECT_EQ(0, reader.Stop()) << "a reader saw a store of neither moment, or failed";

    restore = Store({"restore", "backup.db"});
    EXPECT_EQ(0, restore.exitCode) << restore.err;
    EXPECT_EQ("", FirstDifference(backedUp, Export()));
    ExpectSound();
    EXPECT_EQ("", FirstDifference(backedUp, Export(backupDb))) << "the restore changed its source";

    // Into a store not yet made, with its directories.
    const std::string fresh = (dir_.Path() / "new" / "registry.db").string();
    restore = Store({"restore", "backup.db"}, fresh);
    EXPECT_EQ(0, restore.exitCode) << restore.err;
    EXPECT_EQ("", FirstDifference(backedUp, Export(fresh)));
    ExpectSound(fresh);
}

// ---------------------------------------------------------------- refusals

// A backup or a restore that must not be made is refused with one line
// and changes nothing: neither the store nor the file named.
TEST_F(StoreRestore, RefusedBackupsAndRestoresChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(Import(ClassesFile(500, kClassesRoot, "P")));
    const fs::path dir = dir_.Path();
    fs::create_symlink(store_, dir / "link.db");
    WriteBytes(dir / "text.reg", ClassesFile(1, kClassesRoot, "T"));
    WriteBytes(dir / "empty.db", "");
    WriteBytes(dir / "logged.db", "an earlier file");
    WriteBytes(dir / "logged.db-wal", "a log of another database");
    // A copy damaged in a page that only a full read comes upon: the last
    // leaf of the values.
    ASSERT_EQ(0, Store({"backup", "damaged.db"}).exitCode);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((dir / "damaged.db").c_str(), &db));
        sqlite3_int64 page = 0;
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                                "SELECT max(pageno) FROM dbstat WHERE name = 'vals' AND pagetype = 'leaf'",
                                                -1, &s, nullptr));
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
        page = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        ASSERT_GT(page, 2);
        std::string bytes = ReadBytes(dir / "damaged.db");
        std::fill(bytes.begin() + (page - 1) * 4096 + 8, bytes.begin() + page * 4096, '\x5a');
        WriteBytes(dir / "damaged.db", bytes);
    }
    const std::string refused = "; the registry store is unchanged\n";
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // after "tavrin-store: "
    };
    const Row rows[] = {
        {{"backup"}, 1, "backup takes one file (see tavrin-store --help)\n"},
        {{"restore", "a", "b"}, 1, "restore takes one file (see tavrin-store --help)\n"},
        {{"backup", store_}, 2, "will not write the backup over the registry store " + store_ + "\n"},
        {{"backup", "link.db"}, 2, "will not write the backup over the registry store link.db\n"},
        {{"backup", store_ + "-wal"}, 2,
         "will not write the backup over " + store_ + "-wal, a file of the registry store " + store_ + "\n"},
        {{"backup", store_ + "-journal"}, 2,
         "will not write the backup over " + store_ + "-journal, a file of the registry store " + store_ + "\n"},
        {{"backup", "logged.db"}, 2,
         "will not write the backup to logged.db: logged.db-wal beside it would be taken for a part of it "
         "(remove it first)\n"},
        {{"backup", "nodir/backup.db"}, 2, "cannot write nodir/backup.db: No such file or directory\n"},
        {{"restore", store_}, 2, "will not restore from the registry store " + store_ + "\n"},
        {{"restore", store_ + "-shm"}, 2,
         "will not restore from " + store_ + "-shm, a file of the registry store " + store_ + "\n"},
        {{"restore", "missing.db"}, 2, "cannot read missing.db: No such file or directory\n"},
        {{"restore", "text.reg"}, 2,
         "cannot restore from text.reg: a registry editor export, not a store; bring it in with `tavrin-store "
         "import`" + refused},
        {{"restore", "empty.db"}, 2, "cannot restore from empty.db: it holds no registry store" + refused},
    };
    const std::string before = Export();
    const std::string logged = ReadBytes(dir / "logged.db");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : std::string()));
        Outcome r = Store(row.args);
        EXPECT_EQ(row.exitCode, r.exitCode);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("tavrin-store: " + row.err, r.err);
        EXPECT_FALSE(fs::exists(dir / "nodir"));
        EXPECT_FALSE(fs::exists(store_ + "-journal"));
    }
    Outcome damaged = Store({"restore", "damaged.db"});
    EXPECT_EQ(2, damaged.exitCode);
    EXPECT_EQ(0u, damaged.err.find("tavrin-store: cannot restore from damaged.db: its integrity check failed: "))
        << damaged.err;
    EXPECT_EQ(refused, damaged.err.substr(damaged.err.size() - std::min(damaged.err.size(), refused.size())));
    EXPECT_EQ(1, std::count(damaged.err.begin(), damaged.err.end(), '\n'));
    // A sound copy of pages of another size, which the store cannot take.
    ASSERT_EQ(0, Store({"backup", "pages.db"}).exitCode);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((dir / "pages.db").c_str(), &db));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA page_size=8192; VACUUM", nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }
    Outcome pages = Store({"restore", "pages.db"});
    EXPECT_EQ(3, pages.exitCode);
    EXPECT_EQ("tavrin-store: registry store " + store_ +
                  ": restoring from pages.db: the copy's pages are of 8192 bytes, the store's of 4096, which a "
                  "store in WAL mode keeps; the store is unchanged\n",
              pages.err);
    EXPECT_EQ("", FirstDifference(before, Export()));
    EXPECT_EQ(logged, ReadBytes(dir / "logged.db"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.db"));
    ExpectSound();
    // Nothing to back up in a store not yet made.
    Outcome none = Store({"backup", "none.db"}, (dir / "new" / "registry.db").string());
    EXPECT_EQ(3, none.exitCode);
    EXPECT_EQ("tavrin-store: registry store " + (dir / "new" / "registry.db").string() +
                  ": no store yet, nothing to back up\n",
              none.err);
    EXPECT_FALSE(fs::exists(dir / "none.db"));
}

}  // namespace
}  // namespace storetest
