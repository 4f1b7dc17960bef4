/*
 * The Linux registry store's file through the Win32 functions: a missing
 * or empty file, files that are not a store or are damaged, a linked
 * store, a file size limit, and the default path.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Platform.h"
#include "regstore/SqliteStore.h"
#include "support/TestProcess.h"
#include "unit/RegistryStoreSupport.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace storetest;

namespace {

// ---------------------------------------------------------------- the store file

TEST_F(RegistryStoreTest, MissingOrEmptyFileIsAnEmptyRegistry)
{
    // The cast gives both elements the type const char*; with a bare nullptr the list would have
    // no single element type and would not compile.
    for (const char* content : {(const char*)nullptr, ""}) {
        SCOPED_TRACE(content ? "file of no bytes" : "no file");
        // The cases get separate paths, empty99.db for no file and empty0.db for the file of no
        // bytes, so neither sees what the other left.
        UseStore(dir_ / ("empty" + std::to_string(content ? strlen(content) : 99) + ".db"));
        if (content)
            WriteBytes(store_, content);
        HKEY key;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ, &key));
        // A root opens even with nothing stored, and asking for full access is still not a change,
        // so it must not create the file either.
        ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_ALL_ACCESS, &key));
        char name[kNameSize];
        DWORD chars = kNameSize;
        EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
        RegCloseKey(key);
        EXPECT_EQ(content != nullptr, fs::exists(store_)) << "reading must not make the file";
    }
}

// ---------------------------------------------------------------- files that are not a store

// A store made through the Win32 functions, as the source of damaged copies.
fs::path MakeSoundStore(const fs::path& path)
{
    // Only the environment variable is set here, not the fixture's store_, so a caller that goes
    // on to another file has to call UseStore itself.
    setenv("TAVRIN_REGISTRY", path.c_str(), 1);
    // Forty values of 200 characters are at least 8000 characters of text, enough to make the file
    // several pages long, which the callers' cuts and overwrites rely on.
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
    // The damaged copies need pages to lose: with 4096-byte pages, a size above 12288 means at
    // least four, so a cut after two drops real content.
    ASSERT_GT(soundBytes.size(), 4096u * 3);
    // SQLite keeps its page size as two big-endian bytes at offset 16: 0x10 0x00 gives 16 * 256 +
    // 0 = 4096. The casts keep a byte of 0x80 or more from being sign-extended.
    const size_t pageSize = ((unsigned char)soundBytes[16] << 8) | (unsigned char)soundBytes[17];
    ASSERT_EQ(0u, soundBytes.size() % pageSize);

    const std::string export5 = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CLASSES_ROOT\\a.B]\r\n@=\"x\"\r\n";
    std::string random(8192, '\0');
    // The fixed seed makes the same bytes on every run, so a failure can be repeated.
    std::mt19937 gen(7);
    for (char& c : random)
        c = (char)(gen() & 0xFF);
    // The first page, with the file header and the start of the schema, stays whole, so the file
    // still looks like a SQLite database and only the pages behind it are wrong.
    std::string damaged = soundBytes;
    for (size_t i = pageSize; i < damaged.size(); i++)
        damaged[i] = (char)0xA5;
    std::string newer = soundBytes;
    // Offset 63 is the low byte of the four, so 00 00 00 01 would become 00 00 00 02.
    newer[63] = (char)(newer[63] + 1);  // user_version, the schema's, big-endian at offset 60
    // One byte of the schema's text: the column name becomes nbme, which
    // SQLite takes as it is and every statement of the store then fails on.
    std::string renamed = soundBytes;
    size_t column = renamed.find("name TEXT NOT NULL, id INTEGER");
    EXPECT_NE(std::string::npos, column);
    // EXPECT_NE lets the test run on, and npos + 1 wraps to 0, so without this check a failed
    // search would overwrite the first byte of the header. The replacement is one letter for one
    // letter, which keeps every length recorded in the page right.
    if (column != std::string::npos)
        renamed[column + 1] = 'b';

    // The kind decides twice: how the path is made before the calls, and how it is checked
    // afterwards to be unchanged. Only kFile uses the row's bytes.
    enum class Kind { kFile, kFifo, kDirectory, kLinkToDevice };
    struct Row {
        const char* name;
        Kind kind;
        std::string bytes;
        const char* reason;  // what the message says why
    };
    // The three cuts differ in what is left. With 4096-byte pages the first loses 2048 bytes and
    // ends inside a page, the second keeps 8192 bytes, whole pages but too few, and the third
    // keeps 60 bytes, less than SQLite's 100-byte header.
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
        // The row's index makes the name, bad0.db, bad1.db and so on. This needs the loop to take
        // rows by reference, since the address of a copy would give no index. A path of its own
        // also keeps one row's message from counting for another.
        UseStore(dir_ / ("bad" + std::to_string(&row - rows) + ".db"));
        switch (row.kind) {
        case Kind::kFile:
            WriteBytes(store_, row.bytes);
            break;
        case Kind::kFifo:
            // An ordinary blocking open of a FIFO for reading waits for a writer, so a store that
            // opened it that way would hang here instead of failing.
            ASSERT_EQ(0, mkfifo(store_.c_str(), 0644));
            break;
        case Kind::kDirectory:
            fs::create_directory(store_);
            break;
        case Kind::kLinkToDevice:
            // The device reads as no bytes, just like the empty file that counts as an empty
            // registry, so what the path leads to has to decide, not its content.
            fs::create_symlink("/dev/null", store_);
            break;
        }

        StderrCapture capture(dir_ / "stderr.txt");
        HKEY key;
        // Reading, creating, setting and deleting must all give the same error, under different
        // roots. No handle comes out of these calls, so there is none to close.
        EXPECT_EQ(ERROR_BADDB, Open(HKEY_LOCAL_MACHINE, "", KEY_READ, &key));
        EXPECT_EQ(ERROR_BADDB, Open(HKEY_CLASSES_ROOT, "p1.Control", KEY_READ, &key));
        EXPECT_EQ(ERROR_BADDB, Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", &key));
        EXPECT_EQ(ERROR_BADDB, Set(HKEY_CURRENT_USER, "v", REG_SZ, Sz("1")));
        EXPECT_EQ(ERROR_BADDB, RegDeleteTreeA(HKEY_CLASSES_ROOT, "p1.Control"));
        // Away to a sound store and back: looked at again, and still said only once.
        fs::path bad = store_;
        // UseStore changes store_, so the path of the bad file was kept first for the way back.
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
            // symlink_status looks at the path itself without following a link, so a store put in
            // place of the FIFO, or of the link below, would show.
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
        // Position 0 means the output starts with this text, so nothing else was printed before
        // it.
        EXPECT_EQ(0u, err.find(expected)) << err;
        EXPECT_NE(std::string::npos, err.find(row.reason)) << err;
        // One newline is one message, although six calls failed on this file: five before the
        // switch to the sound store and one after it.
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
    // The path stays the same and UseStore is not called again, so the store has to notice by
    // itself that the file changed and drop its earlier verdict.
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
    // Only the last two pages are overwritten: in a file of 40960 bytes with 4096-byte pages,
    // everything from offset 32768 on. The schema at the front still reads well, so opening
    // succeeds.
    for (size_t i = bytes.size() - 2 * pageSize; i < bytes.size(); i++)
        bytes[i] = (char)0xA5;
    // The damaged copy goes to a new path, so nothing known about the sound store applies to it.
    UseStore(dir_ / "late.db");
    WriteBytes(store_, bytes);

    StderrCapture capture(dir_ / "stderr.txt");
    HKEY classes;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_READ, &classes)) << "the first pages are sound";
    LONG failed = ERROR_SUCCESS;
    // Which key lies on a damaged page depends on SQLite's layout, so the values are read one by
    // one until the first failure.
    for (const std::string& name : SubKeyNames(classes)) {
        Data d = Query(HKEY_CLASSES_ROOT, name.c_str(), nullptr);
        if (d.status != ERROR_SUCCESS) {
            failed = d.status;
            break;
        }
    }
    // The listing itself may meet the damage and return fewer names, leaving the loop without a
    // failure. A query made after that must then fail.
    if (failed == ERROR_SUCCESS)
        failed = Query(HKEY_CLASSES_ROOT, "p39.Control", nullptr).status;
    RegCloseKey(classes);
    EXPECT_EQ(ERROR_BADDB, failed);
    HKEY key;
    // The failure holds for the whole store, so other roots are refused too, whether or not their
    // own pages are damaged.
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
    // The target does not exist yet, so the link dangles and the first change has to create the
    // file through it.
    fs::create_symlink(target, link);
    UseStore(link);
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("first")));
    // The second change meets an existing file, where replacing it by a rename would put a plain
    // file in place of the link.
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("second")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    UseStore(target);
    ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("second"));
    // The names are sorted because directory iteration has no set order. SQLite normally removes
    // the -shm and -wal files when the last connection closes, so this expects one to be open
    // still.
    EXPECT_EQ((std::vector<std::string>{"store.db", "store.db-shm", "store.db-wal"}), [&] {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(real))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }()) << "SQLite's files lie beside the file the link names";
    EXPECT_TRUE(StrayFiles().empty());
}

// A change that would write past the file size limit fails as on a full
// disk, in a process that goes on; the store keeps what it held.
TEST_F(RegistryStoreTest, AFileSizeLimitFailsTheChangeNotTheProcess)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v")));
    // The limit is set in a child because it would otherwise stay on the test process and every
    // later test in it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The limit is 262144 bytes and the value below is 1048576, four times as much, so it
        // cannot fit. Writing past the limit also raises SIGXFSZ, which kills a process that
        // neither handles nor ignores it.
        struct rlimit limit = {256 * 1024, 256 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        LONG status = CreateWithValue(HKEY_CLASSES_ROOT, "big.Control", nullptr, REG_BINARY,
                                      std::string(1024 * 1024, 'b'));
        // Exit code 0 needs both the error status and the platform's failure flag; 1 means either
        // is wrong, and 2 above that the limit could not be set. _exit skips the exit handlers and
        // buffers inherited from the parent.
        _exit(status == regdb::kErrorRegistryIoFailed && PlatformRegistryFailed() ? 0 : 1);
    }
    EXPECT_EQ(0, testsupport::WaitExitCode(pid)) << "the change did not fail as on a full disk, or the process died (128 + signal)";
    // The key was one change, made; its value another, refused whole.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Query(HKEY_CLASSES_ROOT, "big.Control", nullptr).status);
    ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v"));
    // The file is also opened directly, past the Win32 functions, to check its structure as well
    // as the values it returns.
    regdb::Database db;
    std::string reason, check;
    ASSERT_EQ(ERROR_SUCCESS, db.Open(store_.string(), regdb::OpenMode::kRead, &reason)) << reason;
    EXPECT_EQ(ERROR_SUCCESS, db.IntegrityCheck(&check));
    EXPECT_EQ("ok", check);
}

// ---------------------------------------------------------------- settings the store needs

// The setting that every connection opened from now on refuses, as a
// build of SQLite or an authorizer that forbids it would; null for none.
const char* g_refusedSetting = nullptr;

int RefuseSetting(void*, int action, const char* pragma, const char* value, const char*, const char*)
{
    bool refused = action == SQLITE_PRAGMA && value && g_refusedSetting && strcmp(pragma, g_refusedSetting) == 0;
    return refused ? SQLITE_DENY : SQLITE_OK;
}

// SQLite runs this for each new connection, before the opener can use it. Any result but SQLITE_OK
// would fail the open itself, and the refusal would no longer be tied to one setting.
int WatchSettings(sqlite3* db, const char**, const sqlite3_api_routines*)
{
    sqlite3_set_authorizer(db, RefuseSetting, nullptr);
    return SQLITE_OK;
}

TEST_F(RegistryStoreTest, ARefusedSettingFailsTheOpenAndSaysWhich)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "kept.Control", nullptr, REG_SZ, Sz("v")));
    const std::string before = ReadBytes(store_);
    using Entry = void (*)(void);  // the type SQLite takes every extension's entry as
    // The registration is process-wide, so it must be cancelled before the test ends or later
    // tests would get the authorizer as well.
    ASSERT_EQ(SQLITE_OK, sqlite3_auto_extension((Entry)WatchSettings));
    struct Row {
        const char* setting;
        regdb::OpenMode mode;
    };
    for (Row row : {Row{"synchronous", regdb::OpenMode::kRead}, Row{"synchronous", regdb::OpenMode::kWrite},
                    Row{"journal_size_limit", regdb::OpenMode::kReadOrWrite},
                    Row{"cache_size", regdb::OpenMode::kBulkWrite}}) {
        SCOPED_TRACE(row.setting);
        g_refusedSetting = row.setting;
        regdb::Database db;
        std::string reason;
        EXPECT_EQ(ERROR_ACCESS_DENIED, db.Open(store_.string(), row.mode, &reason));
        EXPECT_NE(std::string::npos, reason.find(std::string("refused the setting ") + row.setting)) << reason;
        // This is SQLite's own wording for a denied statement, so the reason must carry the cause
        // as well as the setting's name.
        EXPECT_NE(std::string::npos, reason.find("not authorized")) << reason;
    }
    // The refusal is lifted before the last check, which may need a new connection to read the
    // value.
    g_refusedSetting = nullptr;
    sqlite3_cancel_auto_extension((Entry)WatchSettings);
    EXPECT_EQ(before, ReadBytes(store_)) << "a failed open changed the store";
    ExpectValue(HKEY_CLASSES_ROOT, "kept.Control", nullptr, REG_SZ, Sz("v"));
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
        // The last two rows expect the same file under home, so it is removed to make the fourth
        // row create its own.
        fs::remove_all(dir_ / "home");
        if (row.registry)
            setenv("TAVRIN_REGISTRY", row.registry, 1);
        else
            unsetenv("TAVRIN_REGISTRY");
        // An absolute value is put under the test's directory, so "/xdg" becomes that directory
        // plus "/xdg". The relative one is passed on as it is, since being relative is what the
        // row tests.
        if (row.data)
            setenv("XDG_DATA_HOME", row.data[0] == '/' ? (d + row.data).c_str() : row.data, 1);
        else
            unsetenv("XDG_DATA_HOME");
        // HOME is set even where the data home should win, so a wrong order of preference would
        // put the store there and the check below would miss it.
        setenv("HOME", (d + "/home").c_str(), 1);

        // The value is written through the default path and then read with the expected file named
        // outright. Using the row's name as data shows that this row wrote it.
        ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CURRENT_USER, "Where", nullptr, REG_SZ, Sz(row.name)));
        UseStore(dir_ / row.expected);
        ExpectValue(HKEY_CURRENT_USER, "Where", nullptr, REG_SZ, Sz(row.name));
    }
}

}  // namespace
