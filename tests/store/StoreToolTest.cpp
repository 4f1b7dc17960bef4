/*
 * tavrin-store as its users run it: a file brought in through every
 * encoding and form, a bad file changing nothing, exports byte for byte,
 * a round trip through its own exports, and its command line. Every case
 * has a directory and a store of its own, named by TAVRIN_REGISTRY.
 */
#include "StoreTool.h"

#include "Platform.h"
#include "support/SampleRegFile.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace storetest {
namespace {

using testsupport::kRegFileHeader5;
using testsupport::SampleRegFile;

// What the store holds after SampleRegFile, as export --utf8 writes it.
const char kSampleExport[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control]\n"
    "@=\"Hal \\\"Control\\\" C:\\\\dir\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control\\CLSID]\n"
    "@=\"{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrin]\n"
    "\"Count\"=dword:0000002a\n"
    "\"Blob\"=hex:01,02,ff\n"
    "\"Path\"=hex(2):25,00,52,00,6f,00,6f,00,74,00,25,00,5c,00,63,00,61,00,66,00,e9,\\\n"
    "  00,00,00\n"
    "\"List\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
    "\"Big\"=hex(b):01,00,00,00,00,00,00,00\n"
    "\"Name\"=\"caf\xC3\xA9\"\n"
    "\"Spaced\"=\"x\"\n"
    "\n";

// GoogleTest makes a new object of this class for each case, so the directory, the store's path
// and the command's path start afresh every time. A case names a store with UseStore, runs the
// command with Tool, and uses Import and Export for the steps that have to succeed on the way to
// what it checks.
class StoreTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the case's body from running, so no case works with an empty
        // path in place of its directory.
        ASSERT_FALSE(dir_.Path().empty());
        // This only names the store. No file is made until an import writes one, which the cases
        // about a missing store depend on.
        UseStore(dir_.Path() / "registry.db");
    }

    // Whatever a case took away, so that its directory can go.
    void TearDown() override
    {
        std::error_code ignored;
        // The overload with an error code is taken because a throw here would hide the case's own
        // result. The owner's bits are added, not set, and the call runs before the members, dir_
        // among them, are destroyed.
        fs::permissions(dir_.Path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }

    // Changes the path that later calls of Tool pass on; nothing is opened, copied or removed, so
    // a case can go back to an earlier store by naming it again.
    void UseStore(const fs::path& store) { store_ = store; }

    Outcome Tool(const std::vector<std::string>& args, User user = User::kInvoker)
    {
        std::vector<std::string> argv = {tool_};
        argv.insert(argv.end(), args.begin(), args.end());
        // The command runs in the case's directory, so plain names such as "in.reg" in the
        // arguments mean files there. The store is passed in the child's environment alone; this
        // process's own TAVRIN_REGISTRY stays as it was.
        return RunProgram(argv, {"TAVRIN_REGISTRY=" + store_.string()}, dir_.Path(), user);
    }

    // Brings text in from a file of the case's directory; the import must
    // work. Called through the macro below, which names the caller's line.
    void Import_(const char* file, int line, const std::string& bytes, const char* name = "in.reg")
    {
        ::testing::ScopedTrace caller(file, line, "called from here");
        WriteBytes(dir_.Path() / name, bytes);
        Outcome r = Tool({"import", name});
        ASSERT_TRUE(r.started);
        // A failed ASSERT leaves only this function, not the case that called it. That is why
        // callers wrap Import in ASSERT_NO_FATAL_FAILURE; without it they would go on with a store
        // that was not filled.
        ASSERT_EQ(0, r.exitCode) << r.err;
        ASSERT_EQ("", r.err);
        ASSERT_EQ("", r.out);
    }

    // The whole store as export --utf8 writes it to standard output.
    std::string Export_(const char* file, int line)
    {
        ::testing::ScopedTrace caller(file, line, "called from here");
        Outcome r = Tool({"export", "--utf8"});
        // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. After
        // a failure the caller still gets whatever output there was and compares it.
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("", r.err);
        return r.out;
    }

    TempDir dir_{"tavrin-store-test"};
    fs::path store_;
    // A copy of the global path, so that a case can put another path here, as the one about the
    // unprivileged user does, without changing it for the cases after it.
    std::string tool_ = g_storeTool;
};

// These must be macros for __FILE__ and __LINE__ to be the caller's. The variable arguments let
// the file name be left out, which makes it "in.reg".
#define Import(...) Import_(__FILE__, __LINE__, __VA_ARGS__)
#define Export() Export_(__FILE__, __LINE__)

// ---------------------------------------------------------------- import

TEST_F(StoreTool, ImportsEveryEncodingAndForm)
{
    // 255 characters is the longest name that is accepted; the next test has one of 256 refused.
    const std::string longest(255, 'k');
    struct Row {
        const char* name;
        std::string seed;  // imported first, when not empty
        std::string file;
        std::string expected;
    };
    // Each expected text also fixes spelling and order. In the row that sets values again, "A"="x"
    // changes the existing "a", which keeps its spelling and its place. "b" is deleted, so "B"="4"
    // is a new value with the new spelling, placed after "c". "d" comes from a later section on
    // the same key and goes last. The result is a=x, c=3, B=4, d=5. Deleting what is not there is
    // no error, and value lines in a deleting section are ignored.
    const Row rows[] = {
        {"version 5, UTF-8", "", SampleRegFile(true), kSampleExport},
        {"version 5, UTF-8 with BOM, CR LF", "", "\xEF\xBB\xBF" + WithCrLf(SampleRegFile(true)), kSampleExport},
        {"version 5, UTF-16LE with BOM, CR LF", "", "\xFF\xFE" + Utf16Le(WithCrLf(SampleRegFile(true))),
         kSampleExport},
        {"REGEDIT4", "", SampleRegFile(false), kSampleExport},
        {"deletions, and a key made again after its deletion", SampleRegFile(true),
         std::string(kRegFileHeader5) +
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrin]\n"
             "\"Blob\"=-\n"
             "\"count\"=-\n"
             "\"NeverThere\"=-\n"
             "[-HKEY_CLASSES_ROOT\\hal.Control]\n"
             "\"ignored\"=\"in a deleting section\"\n"
             "[-HKEY_CURRENT_USER\\Software\\NeverThere]\n"
             "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrin]\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrin\\Again]\n"
             "@=\"made again\"\n",
         std::string(kRegFileHeader5) +
             "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrin]\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrin\\Again]\n"
             "@=\"made again\"\n\n"},
        {"a value deleted in one section and set in the next", "",
         std::string(kRegFileHeader5) +
             "[HKEY_CURRENT_USER\\App]\n\"a\"=\"1\"\n\"b\"=\"2\"\n"
             "[HKEY_CURRENT_USER\\App]\n\"a\"=-\n"
             "[HKEY_CURRENT_USER\\App]\n\"a\"=\"3\"\n",
         std::string(kRegFileHeader5) + "[HKEY_CURRENT_USER\\App]\n\"b\"=\"2\"\n\"a\"=\"3\"\n\n"},
        {"a new key's values set again, deleted and set anew in one section", "",
         std::string(kRegFileHeader5) +
             "[HKEY_CURRENT_USER\\App]\n\"a\"=\"1\"\n\"b\"=\"2\"\n\"A\"=\"x\"\n\"c\"=\"3\"\n\"b\"=-\n\"B\"=\"4\"\n"
             "[HKEY_CURRENT_USER\\App\\Sub]\n"
             "[HKEY_CURRENT_USER\\App]\n\"d\"=\"5\"\n",
         std::string(kRegFileHeader5) +
             "[HKEY_CURRENT_USER\\App]\n\"a\"=\"x\"\n\"c\"=\"3\"\n\"B\"=\"4\"\n\"d\"=\"5\"\n\n"
             "[HKEY_CURRENT_USER\\App\\Sub]\n\n"},
        {"a value set into a key that held values goes after them", "",
         std::string(kRegFileHeader5) + "[HKEY_CURRENT_USER\\App]\n\"b\"=\"1\"\n"
             "[HKEY_CURRENT_USER\\Other]\n"
             "[HKEY_CURRENT_USER\\App]\n\"a\"=\"2\"\n\"b\"=\"3\"\n",
         std::string(kRegFileHeader5) + "[HKEY_CURRENT_USER\\App]\n\"b\"=\"3\"\n\"a\"=\"2\"\n\n"
             "[HKEY_CURRENT_USER\\Other]\n\n"},
        {"names holding quotes and backslashes; 255 characters", "",
         std::string(kRegFileHeader5) +
             "[HKEY_CURRENT_USER\\Software\\q\"uote\\" + longest + "]\n"
             "\"a\\\"b\\\\c\"=\"d\\\\\\\"e\"\n"
             "\"" + longest + "\"=dword:00000001\n",
         std::string(kRegFileHeader5) +
             "[HKEY_CURRENT_USER\\Software]\n\n"
             "[HKEY_CURRENT_USER\\Software\\q\"uote]\n\n"
             "[HKEY_CURRENT_USER\\Software\\q\"uote\\" + longest + "]\n"
             "\"a\\\"b\\\\c\"=\"d\\\\\\\"e\"\n"
             "\"" + longest + "\"=dword:00000001\n\n"},
        {"another spelling finds the key and value first made", "",
         std::string(kRegFileHeader5) +
             "[HKEY_CURRENT_USER\\Software\\App]\n\"Value\"=\"1\"\n"
             "[hkcu\\SOFTWARE\\APP\\Sub]\n"
             "[HKEY_current_USER\\software\\app]\n\"VALUE\"=\"2\"\n",
         std::string(kRegFileHeader5) +
             "[HKEY_CURRENT_USER\\Software]\n\n"
             "[HKEY_CURRENT_USER\\Software\\App]\n\"Value\"=\"2\"\n\n"
             "[HKEY_CURRENT_USER\\Software\\App\\Sub]\n\n"},
        {"values on a root key", "", std::string(kRegFileHeader5) + "[HKEY_USERS]\n\"on the root\"=\"r\"\n",
         std::string(kRegFileHeader5) + "[HKEY_USERS]\n\"on the root\"=\"r\"\n\n"},
        {"nothing", SampleRegFile(true), "", kSampleExport},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The pointer difference is the row's index, so the first row uses 0.db and the second
        // 1.db. Each row thus begins with a store that does not exist yet, and no row sees the
        // keys of another.
        UseStore(dir_.Path() / (std::to_string(&row - rows) + ".db"));
        // Only rows that test deletion, or that nothing changes, need something in the store
        // first. The seed has a file name of its own, so the row's in.reg does not replace it.
        if (!row.seed.empty()) {
            ASSERT_NO_FATAL_FAILURE(Import(row.seed, "seed.reg"));
        }
        ASSERT_NO_FATAL_FAILURE(Import(row.file));
        // Compares the whole store and not just the keys the row names, so a key made or lost by
        // mistake shows as well.
        EXPECT_EQ(row.expected, Export());
    }
}

// A file that does not parse, wherever its fault, changes nothing: not
// even the lines before the fault are kept.
TEST_F(StoreTool, AFileThatDoesNotParseChangesNothing)
{
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    // Every part of this would show in the export if it were kept: a new key with a value, and the
    // deletion of a key and of a value that the sample puts in the store.
    const std::string good = "[HKEY_CURRENT_USER\\Software\\New]\r\n\"v\"=\"1\"\r\n[-HKEY_CLASSES_ROOT\\hal.Control]\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrin]\r\n\"Count\"=-\r\n";
    struct Row {
        const char* name;
        std::string file;
        const char* message;
    };
    // Texts holding a NUL give their length, since a plain literal would end at the first one. In
    // the UTF-16 row the bytes 01 D8 are the unit 0xD801, a high surrogate, and the "]" after it
    // is no low surrogate to make a pair with. HKLM\SOFTWARE\Classes is refused like
    // HKEY_CLASSES_ROOT, also with a backslash at its end, because it is the key that this root
    // shows.
    const Row rows[] = {
        {"a bad line in the middle", header + good + "\"w\"=dword:zz\r\n" + good, "line 8: bad dword"},
        {"a 256-character key name", header + good + "[HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]\r\n",
         "line 8: key name longer than 255 characters"},
        {"a lone surrogate in a UTF-16 name",
         "\xFF\xFE" + Utf16Le(header + good) + std::string("[\0H\0K\0C\0U\0\\\0\x01\xD8]\0\r\0\n\0", 20),
         "line 8: UTF-16 text holds a lone surrogate that stands for no byte"},
        {"an unknown root key", header + good + "[HKEY_ELSEWHERE\\A]\r\n", "line 8: unknown root key"},
        {"not a registry file", "[HKEY_CURRENT_USER\\A]\r\n", "line 1: not a registry file"},
        {"a first line longer than any header", std::string(8192, 'W'), "line 1: not a registry file"},
        {"NUL in a key name", header + good + std::string("[HKEY_CLASSES_ROOT\\hal.Control\0evil.x.y]\r\n", 40),
         "line 8: key name holds a NUL"},
        {"NUL in a value name", header + good + std::string("\"Count\0x\"=dword:00000001\r\n", 25),
         "line 8: value name holds a NUL"},
        {"NUL in a UTF-16 value name",
         "\xFF\xFE" + Utf16Le(header + good + std::string("\"Count\0x\"=dword:00000001\r\n", 25)),
         "line 8: value name holds a NUL"},
        {"deleting the classes root", header + good + "[-HKEY_CLASSES_ROOT]\r\n", "line 8: a root key cannot be deleted"},
        {"deleting what the classes root shows", header + good + "[-HKLM\\SOFTWARE\\Classes\\]\r\n",
         "line 8: a root key cannot be deleted"},
        {"deleting a root key", header + good + "[-HKEY_LOCAL_MACHINE]\r\n", "line 8: a root key cannot be deleted"},
    };
    ASSERT_NO_FATAL_FAILURE(Import(SampleRegFile(true), "seed.reg"));
    const std::string before = Export();
    // Checks the starting point itself. Had the seed been lost, the deletions in good would have
    // nothing to delete and the comparisons below would prove little.
    ASSERT_EQ(kSampleExport, before);
    // All rows share one store, which works because each has to leave it unchanged. A row that
    // does change it makes the later ones fail too, so the first failure is the one to look at.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteBytes(dir_.Path() / "bad.reg", row.file);
        // Tool is called directly, since Import would take the refusal for a failure.
        Outcome r = Tool({"import", "bad.reg"});
        EXPECT_EQ(2, r.exitCode);
        // The whole of standard error is compared, so a second message or a missing line number
        // fails as well.
        EXPECT_EQ(std::string("tavrin-store: bad.reg, ") + row.message + "; the store is unchanged\n", r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, Export());
    }
}

// "-" is standard input, read as any other file, a pipe included.
TEST_F(StoreTool, ImportsStandardInput)
{
    struct Row {
        const char* name;
        const char* redirect;  // of the shell that runs the command
        std::string file;
        int exitCode;
        std::string err;
        std::string expected;  // the export after it
    };
    // The last row expects the bare header: its store did not exist before, and the refused import
    // has to leave it without a key.
    const Row rows[] = {
        {"a file", "< in.reg", SampleRegFile(true), 0, "", kSampleExport},
        {"a pipe", "in.reg", "\xFF\xFE" + Utf16Le(WithCrLf(SampleRegFile(true))), 0, "", kSampleExport},
        {"a bad file", "< in.reg", "[HKEY_CURRENT_USER\\A]\n", 2,
         "tavrin-store: standard input, line 1: not a registry file; the store is unchanged\n", kRegFileHeader5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UseStore(dir_.Path() / (std::to_string(&row - rows) + ".db"));
        WriteBytes(dir_.Path() / "in.reg", row.file);
        // A redirect with "<" gives: exec "$0" import - < in.reg. Without one the name is a file
        // for cat: cat in.reg | "$0" import -. The first form makes standard input a regular file,
        // the second a pipe, which cannot be read again from its start.
        std::string script = std::string(strchr(row.redirect, '<') ? "exec \"$0\" import - " : "cat ") + row.redirect +
                             (strchr(row.redirect, '<') ? "" : " | \"$0\" import -");
        // The argument after the script becomes its $0, so the command's path needs no quoting
        // inside the script. In the pipe form the shell's exit code is that of the last command,
        // the import.
        Outcome r = RunProgram({"sh", "-c", script, tool_}, {"TAVRIN_REGISTRY=" + store_.string()}, dir_.Path());
        ASSERT_TRUE(r.started);
        EXPECT_EQ(row.exitCode, r.exitCode);
        EXPECT_EQ(row.err, r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(row.expected, Export());
    }
}

// Under the sanitizers a process cannot start with its address space limited.
bool Sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    // GCC defines this macro; Clang is asked through __has_feature below. That test has a line of
    // its own because a compiler without __has_feature could not parse it in the same condition as
    // the check for it.
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Whatever input it is given, with its memory limited, the import ends
// with a message and an exit code, never an abort: a device without end
// is no registry file from its first line; a value too large for the
// memory is a failure of the store, which stays as it was.
TEST_F(StoreTool, AnImportWithItsMemoryLimitedEndsWithAMessage)
{
    if (Sanitized())
        GTEST_SKIP() << "the sanitizers need an address space without limit";
    ASSERT_NO_FATAL_FAILURE(Import(SampleRegFile(true), "seed.reg"));
    // The bytes of the store's file are kept, not its export, so that even a rewrite with the same
    // contents would be noticed.
    const std::string before = ReadBytes(store_);
    // The value is 15 << 20 = 15728640 characters. The limit below is 30000 KiB = 30720000 bytes,
    // so two copies of the value, 31457280 bytes, cannot fit even with nothing else in memory.
    WriteBytes(dir_.Path() / "large.reg", "REGEDIT4\n[HKCU\\A]\n\"v\"=\"" + std::string(15 << 20, 'x') + "\"\n");
    struct Row {
        const char* name;
        const char* file;
        int exitCode;
        std::string err;
    };
    // The exit codes tell the two apart: 2 for input that is no registry file, 3 for a failure of
    // the store.
    const Row rows[] = {
        {"/dev/zero", "/dev/zero", 2, "tavrin-store: /dev/zero, line 1: not a registry file; the store is unchanged\n"},
        {"a value larger than the memory", "large.reg", 3,
         "tavrin-store: registry store " + store_.string() + ": importing large.reg: out of memory; the store is unchanged\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The limit is set in the shell and kept across exec, so it holds for the command and not
        // for the tests. Because of the &&, the command does not run at all where the limit cannot
        // be set. The script sees the command as $0 and the file as $1.
        Outcome r = RunProgram({"sh", "-c", "ulimit -v 30000 && exec \"$0\" import \"$1\"", tool_, row.file},
                               {"TAVRIN_REGISTRY=" + store_.string()}, dir_.Path());
        ASSERT_TRUE(r.started);
        EXPECT_EQ(row.exitCode, r.exitCode);
        EXPECT_EQ(row.err, r.err);
        EXPECT_EQ(before, ReadBytes(store_));
    }
}

// ---------------------------------------------------------------- export

// An export to a pipe holds its output until its read has ended: with too
// little memory for that, it ends with a message and 3, wherever the
// memory ran out, and writes nothing.
TEST_F(StoreTool, AnExportWithItsMemoryLimitedEndsWithAMessage)
{
    if (Sanitized())
        GTEST_SKIP() << "the sanitizers need an address space without limit";
    // The value lines come to 7588890 bytes as written here. The export below is UTF-16 with CR
    // LF, which makes (7588890 + 100000) * 2 = 15377780 bytes of output to be held, beside
    // whatever else the command needs, under a limit of 30720000. The import itself runs without a
    // limit.
    std::string file = "REGEDIT4\n[HKCU\\A]\n";
    for (int i = 0; i < 100000; i++)
        file += "\"v" + std::to_string(i) + "\"=\"" + std::string(64, 'x') + "\"\n";
    ASSERT_NO_FATAL_FAILURE(Import(file, "many.reg"));
    Outcome r = RunProgram({"sh", "-c", "ulimit -v 30000 && exec \"$0\" export", tool_},
                           {"TAVRIN_REGISTRY=" + store_.string()}, dir_.Path());
    ASSERT_TRUE(r.started);
    EXPECT_EQ(3, r.exitCode);
    EXPECT_EQ("tavrin-store: out of memory\n", r.err);
    // Half an export would look like a whole one to the program at the other end of the pipe, so
    // there must be no output at all.
    EXPECT_EQ("", r.out);
}

TEST_F(StoreTool, ExportsTheStoreOrABranchAsTheEditorDoes)
{
    ASSERT_NO_FATAL_FAILURE(Import(SampleRegFile(true)));
    // The same two keys are expected under two names: an export writes the root it was asked for,
    // here HKEY_CLASSES_ROOT and in the next text the path under the machine root. The rest of the
    // path keeps the spelling in the store, even when HAL.control was asked for.
    const std::string branch = std::string(kRegFileHeader5) +
                               "[HKEY_CLASSES_ROOT\\hal.Control]\n"
                               "@=\"Hal \\\"Control\\\" C:\\\\dir\"\n"
                               "\n"
                               "[HKEY_CLASSES_ROOT\\hal.Control\\CLSID]\n"
                               "@=\"{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}\"\n"
                               "\n";
    const std::string machineBranch = std::string(kRegFileHeader5) +
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control]\n"
                                      "@=\"Hal \\\"Control\\\" C:\\\\dir\"\n"
                                      "\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control\\CLSID]\n"
                                      "@=\"{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}\"\n"
                                      "\n";
    // The key that is asked for gets its section even when it holds no values.
    const std::string root = std::string(kRegFileHeader5) + "[HKEY_CURRENT_USER]\n\n";
    // The line ends are changed first, while the text is still single bytes; the two bytes FF FE
    // in front are the byte order mark of UTF-16LE. The UTF-8 rows have neither the mark nor CR
    // LF.
    auto wide = [](const std::string& text) { return "\xFF\xFE" + Utf16Le(WithCrLf(text)); };
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string expected;
        const char* file;  // where the export goes; standard output when null
    };
    // A lone argument can be a file or a key: "out.reg" is a file, and a name that begins with a
    // root key is a branch. The option may come before or after them, and "-" stands for standard
    // output.
    const Row rows[] = {
        {"whole store, UTF-16", {"export"}, wide(kSampleExport), nullptr},
        {"whole store, UTF-8", {"export", "--utf8"}, kSampleExport, nullptr},
        {"whole store to a file", {"export", "out.reg"}, wide(kSampleExport), "out.reg"},
        {"whole store to standard output by name", {"export", "--utf8", "-"}, kSampleExport, nullptr},
        {"a branch under the classes root", {"export", "HKCR\\HAL.control"}, wide(branch), nullptr},
        {"a branch to a file", {"export", "HKEY_CLASSES_ROOT\\hal.Control\\", "b.reg", "--utf8"}, branch, "b.reg"},
        {"a branch under the machine root", {"export", "--utf8", "HKLM\\Software\\Classes\\hal.Control"},
         machineBranch, nullptr},
        {"a root key without values", {"export", "--utf8", "hkey_current_user"}, root, nullptr},
    };
    // Files there before, longer than any export here: each is replaced whole.
    for (const char* file : {"out.reg", "b.reg"})
        WriteBytes(dir_.Path() / file, std::string(1 << 20, 'z'));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome r = Tool(row.args);
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ("", r.err);
        // An export to a file prints nothing, and its file must match from first byte to last.
        // Since 1 MiB was there before, a file that was not cut would show a tail of "z".
        if (row.file) {
            EXPECT_EQ("", r.out);
            EXPECT_EQ(row.expected, ReadBytes(dir_.Path() / row.file));
        } else {
            EXPECT_EQ(row.expected, r.out);
        }
    }
    // An export of a branch that is not there leaves the file it names
    // empty, as one that fails before its first bytes does.
    WriteBytes(dir_.Path() / "gone.reg", std::string(4096, 'z'));
    Outcome r = Tool({"export", "HKCU\\Nope", "gone.reg"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_EQ("", ReadBytes(dir_.Path() / "gone.reg"));
}

// An export over a file of the store's own, there or not yet, named or
// reached through links, is refused and makes or changes nothing: over
// the store it would cut it short, and
// a journal that is none would be played back or deleted by the next run.
// The write-ahead log and its index stay beside the store.
TEST_F(StoreTool, AnExportOverTheStoresOwnFilesIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Import(SampleRegFile(true)));
    const std::string bytes = ReadBytes(store_);
    // The directory has to exist for "sub/.." to lead anywhere when the path is resolved.
    fs::create_directory(dir_.Path() / "sub");
    struct Row {
        const char* name;
        std::string file;  // as given
        std::string own;   // the store's file it names
    };
    const std::string store = store_.string();
    // The first name is the one the message has to repeat as it was typed; the second is the file
    // it really leads to, which is the one checked for changes.
    const Row rows[] = {
        {"the journal", store + "-journal", store + "-journal"},
        {"the journal, relative", "registry.db-journal", store + "-journal"},
        {"the journal, through another directory", "sub/../registry.db-journal", store + "-journal"},
        {"the write-ahead log", store + "-wal", store + "-wal"},
        {"its index", "./registry.db-shm", store + "-shm"},
        {"a dangling link to the journal", "to-journal", store + "-journal"},
        {"a link to a link to the journal", "to-to-journal", store + "-journal"},
        {"a link to the write-ahead log", "to-wal", store + "-wal"},
    };
    // A relative target is taken from the directory of the link. This one dangles as long as there
    // is no journal, so the command has to follow the link by name and cannot rely on comparing
    // existing files.
    fs::create_symlink("registry.db-journal", dir_.Path() / "to-journal");
    fs::create_symlink("to-journal", dir_.Path() / "to-to-journal");
    fs::create_symlink(store + "-wal", dir_.Path() / "to-wal");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Some of these files exist after an import and others do not, so each row notes the state
        // beforehand. A file that was missing must still be missing afterwards, and one that was
        // there must have the same bytes.
        const bool there = fs::exists(row.own);
        const std::string before = there ? ReadBytes(row.own) : std::string();
        Outcome r = Tool({"export", row.file});
        EXPECT_EQ(2, r.exitCode);
        EXPECT_EQ("tavrin-store: will not write the export over " + row.file + ", a file of the registry store " + store +
                      "\n",
                  r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(there, fs::exists(row.own));
        if (there) {
            EXPECT_EQ(before, ReadBytes(row.own));
        }
        EXPECT_EQ(bytes, ReadBytes(store_));
    }
    // The store itself, reached by another path, gets a message of its own, which repeats only the
    // argument.
    Outcome r = Tool({"export", "sub/../registry.db"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_EQ("tavrin-store: will not write the export over the registry store sub/../registry.db\n", r.err);
    EXPECT_EQ(bytes, ReadBytes(store_));
}

TEST_F(StoreTool, AMissingStoreExportsAsEmpty)
{
    Outcome r = Tool({"export", "--utf8"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("", r.err);
    // An empty registry is still a valid file: the header with no section after it.
    EXPECT_EQ(kRegFileHeader5, r.out);
    EXPECT_FALSE(fs::exists(store_)) << "reading made a store";
}

// Whatever the store holds, its export brought into a new store exports
// as the same text, in either encoding.
// An export to file in the encoding named: "--utf16" is the one the command
// writes when it is not told, so it is left out, as a user would.
std::vector<std::string> ExportArgs(const std::string& encoding, const char* file)
{
    // The file is the last argument in either form, and callers rely on that to replace it.
    if (encoding == "--utf8")
        return {"export", "--utf8", file};
    return {"export", file};
}

TEST_F(StoreTool, ItsOwnExportComesBackTheSame)
{
    // Each entry is hard to carry in text. The bytes 61,00,62,00 are "ab" without its terminator.
    // ff,dc,fe,dc are the units 0xDCFF and 0xDCFE, lone low surrogates that the import has to
    // take, unlike the 0xD801 refused in a name above. A dword of three bytes must keep its
    // length, 300 bytes of binary need more than one line, and key names that begin with a bracket
    // or a dash must not be read as syntax.
    std::string varied = SampleRegFile(true) +
                         "[HKEY_CURRENT_USER\\Software\\Round Trip\\[brackets]]\n"
                         "\"unterminated\"=hex(1):61,00,62,00\n"
                         "\"inner NUL\"=hex(1):61,00,00,00,62,00,00,00\n"
                         "\"line breaks\"=\"one\\ntwo\\r\"\n"
                         "\"not UTF-8\"=hex(1):ff,dc,fe,dc,00,00\n"
                         "\"short dword\"=hex(4):01,02,03\n"
                         "\"odd type\"=hex(12345):7a\n"
                         "\"empty\"=hex:\n"
                         "\"long\"=hex:" + HexList(std::string(300, '\x5a')) + "\n"
                         "\"name\\nwith\\rbreaks\"=\"b\"\n"
                         "[HKEY_CURRENT_USER\\Software\\Round Trip\\trailing space ]\n"
                         "[HKEY_CURRENT_USER\\Software\\Round Trip\\semi;colon]\n"
                         "@=\"\"\n"
                         "[HKEY_CURRENT_USER\\Software\\Round Trip\\-dash]\n"
                         "[HKEY_CURRENT_USER\\Software\\Round Trip\\cl\xC3\xA9]\n"
                         "\"\xE2\x82\xAC\"=\"\xE2\x82\xAC\"\n"
                         "[HKEY_DYN_DATA\\x]\n"
                         "[HKEY_CURRENT_CONFIG\\y]\n";
    ASSERT_NO_FATAL_FAILURE(Import(varied));
    for (const char* encoding : {"--utf8", "--utf16"}) {
        SCOPED_TRACE(encoding);
        std::vector<std::string> args = ExportArgs(encoding, "first.reg");
        Outcome r = Tool(args);
        ASSERT_EQ(0, r.exitCode) << r.err;
        std::string first = ReadBytes(dir_.Path() / "first.reg");

        // The encoding is part of the name, "again--utf8.db" for instance, so the second pass does
        // not import into the store of the first.
        UseStore(dir_.Path() / (std::string("again") + encoding + ".db"));
        Outcome in = Tool({"import", "first.reg"});
        ASSERT_EQ(0, in.exitCode) << in.err;
        // Only the file's name changes; the second export keeps the encoding of the first, without
        // which the two could not be compared byte by byte.
        args[args.size() - 1] = "second.reg";
        r = Tool(args);
        ASSERT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ(first, ReadBytes(dir_.Path() / "second.reg"));
        // Back to the store first filled, so that the second encoding also starts from the
        // original and not from a copy that has been through the first.
        UseStore(dir_.Path() / "registry.db");
    }
}

// Every key and value under key, by enumeration through the registry functions.
void DumpKey(HKEY key, const std::string& path, std::string& out)
{
    out += "[" + path + "]\n";
    for (DWORD i = 0;; i++) {
        char name[512];
        // On entry chars and size give the room in the buffers, on return the length found. Both
        // are therefore set anew in every round; otherwise a short name would leave too little
        // room for the next.
        DWORD chars = sizeof name;
        DWORD type = 0;
        BYTE data[4096];
        DWORD size = sizeof data;
        LONG status = RegEnumValueA(key, i, name, &chars, nullptr, &type, data, &size);
        if (status != ERROR_SUCCESS) {
            // Running out of values is the normal end. Any other status goes into the text, so
            // that a value that cannot be read shows up in the comparison instead of silently
            // shortening both dumps.
            if (status != ERROR_NO_MORE_ITEMS)
                out += "value error " + std::to_string(status) + "\n";
            break;
        }
        // The name is taken by its length, the type is written in decimal and the data as hex, so
        // NULs, line breaks and bytes that are no text stay visible and comparable.
        out += "  \"" + std::string(name, chars) + "\" " + std::to_string(type) + " " +
               HexList(std::string((const char*)data, size)) + "\n";
    }
    for (DWORD i = 0;; i++) {
        char name[512];
        DWORD chars = sizeof name;
        if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY sub;
        // A key that is listed but cannot be opened leaves a line in the dump, and the loop goes
        // on with the keys beside it.
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) {
            out += "open error " + std::string(name, chars) + "\n";
            continue;
        }
        // Goes down before the next key beside it, with each parent's handle open meanwhile. The
        // path serves only the text; the key itself is reached through its handle.
        DumpKey(sub, path + "\\" + std::string(name, chars), out);
        RegCloseKey(sub);
    }
}

// The classes root is left out because its keys already appear under HKLM\SOFTWARE\Classes. The
// order of the roots is fixed, so two dumps can be compared as plain text.
std::string DumpRegistry()
{
    std::string out;
    DumpKey(HKEY_LOCAL_MACHINE, "HKLM", out);
    DumpKey(HKEY_CURRENT_USER, "HKCU", out);
    DumpKey(HKEY_USERS, "HKU", out);
    DumpKey(HKEY_CURRENT_CONFIG, "HKCC", out);
    DumpKey(HKEY_DYN_DATA, "HKDD", out);
    return out;
}

// Points this process's registry functions at a store while it lives.
class StoreInThisProcess {
public:
    // saved_ is initialized before this body runs, so the variable's earlier value is already kept
    // when Set replaces it. Tool needs no such object, since it hands the store's path to its
    // child directly.
    explicit StoreInThisProcess(const fs::path& store) { saved_.Set(store.string()); }

private:
    testsupport::SavedEnv saved_{"TAVRIN_REGISTRY"};
};

// What server modules write through the registry functions, the values
// that the "..." form cannot hold among them, and names that the format has
// to escape: exported and brought into a new store, in either encoding, it
// reads back the same through the same functions.
TEST_F(StoreTool, WhatTheRegistryFunctionsWroteSurvivesAnExportAndAnImport)
{
    struct Row {
        const char* name;
        DWORD type;
        std::string data;
    };
    std::string longBinary;
    // The bytes 0 to 199 hold NUL, the control characters and values above 127, and are too many
    // for one line of an export.
    for (int i = 0; i < 200; i++)
        longBinary += (char)i;
    // Sz ends its text with a NUL, which "abc" and the empty data lack; other data with NULs
    // inside gives its length. The last row's empty name is the key's default value. It is set
    // after the rest, and since dumps are compared as text, the place where it is enumerated has
    // to survive the round trip too.
    const Row rows[] = {
        {"plain", REG_SZ, Sz("text")},
        {"unterminated", REG_SZ, "abc"},
        {"no bytes", REG_SZ, ""},
        {"inner NUL", REG_SZ, std::string("a\0b\0", 4)},
        {"line breaks", REG_SZ, Sz("one\ntwo\r\n")},
        {"not UTF-8", REG_SZ, Sz("\xff\xfe")},
        {"UTF-8", REG_SZ, Sz("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")},
        {"expand, stray bytes", REG_EXPAND_SZ, Sz("\xC3\x28\xED\xA0\x80\x80")},
        {"multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
        {"dword", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
        {"short dword", REG_DWORD, "\x01\x02\x03"},
        {"long binary", REG_BINARY, longBinary},
        {"empty binary", REG_BINARY, ""},
        {"qword", REG_QWORD, std::string("\x01\0\0\0\0\0\0\x80", 8)},
        {"odd type", 0x12345, "z"},
        {"Quote\"d \\name", REG_SZ, Sz("q")},
        {"name\nwith\rbreaks", REG_SZ, Sz("b")},
        {"", REG_SZ, Sz("default set last")},
    };
    std::string before;
    {
        // The inner block limits this to the writing and the first dump. When it ends, the handles
        // are closed and the variable is restored before the command opens the same store.
        StoreInThisProcess here(store_);
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Round Trip", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            ASSERT_EQ(ERROR_SUCCESS,
                      RegSetValueExA(key, row.name, 0, row.type, (const BYTE*)row.data.data(), (DWORD)row.data.size()));
        }
        // Names that look like the format's own syntax, one that ends in a space and one with a
        // byte that is not UTF-8. "Zed" and "_under" are added because their order among the
        // others can depend on how names are compared.
        for (const char* name : {"[brackets]", "trailing space ", "-dash", "semi;colon", "cl\xC3\xA9", "stray \xff",
                                 "Zed", "_under"}) {
            SCOPED_TRACE(name);
            HKEY sub;
            ASSERT_EQ(ERROR_SUCCESS,
                      RegCreateKeyExA(key, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
            RegCloseKey(sub);
        }
        RegCloseKey(key);
        // A value directly on a root key, which has no key of its own to create first.
        const std::string onRoot = Sz("r");
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(HKEY_CURRENT_USER, "on the root", 0, REG_SZ,
                                                (const BYTE*)onRoot.data(), (DWORD)onRoot.size()));
        before = DumpRegistry();
    }
    // Makes sure that the dump holds what was written, since two dumps of an empty registry would
    // also be equal. The type 0x12345 is 74565 in decimal, and "z" is the byte 7a.
    ASSERT_NE(std::string::npos, before.find("\"odd type\" 74565 7a")) << before;

    for (const char* encoding : {"--utf8", "--utf16"}) {
        SCOPED_TRACE(encoding);
        std::vector<std::string> args = ExportArgs(encoding, "all.reg");
        Outcome out = Tool(args);
        ASSERT_EQ(0, out.exitCode) << out.err;
        // Kept so that the next encoding again exports the store the functions wrote, and not the
        // copy imported here.
        fs::path original = store_;
        UseStore(dir_.Path() / (std::string("again") + encoding + ".db"));
        Outcome in = Tool({"import", "all.reg"});
        ASSERT_EQ(0, in.exitCode) << in.err;
        {
            StoreInThisProcess here(store_);
            // The copy is read by the same functions that read the original, so the comparison
            // does not depend on the command's own view of its store.
            EXPECT_EQ(before, DumpRegistry());
        }
        UseStore(original);
    }
}

// ---------------------------------------------------------------- the command line

TEST_F(StoreTool, CommandLineFaultsGetOneMessageAndAnExitCode)
{
    ASSERT_NO_FATAL_FAILURE(Import(SampleRegFile(true)));
    const std::string storeBytes = ReadBytes(store_);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const std::string help = " (see tavrin-store --help)\n";
    // Faults of the command line itself end with 1 and point to --help; a file or key that cannot
    // be used ends with 2 and no such hint. With two arguments the first has to be a key, so
    // "Software\x" is refused for its missing root. UTF-16 is what an export writes anyway and has
    // no option, so --utf16 is unknown.
    const Row rows[] = {
        {"no command", {}, 1, "tavrin-store: no command given" + help},
        {"unknown command", {"frob"}, 1, "tavrin-store: unknown command frob" + help},
        {"import without a file", {"import"}, 1, "tavrin-store: import takes one file" + help},
        {"import of two files", {"import", "a.reg", "b.reg"}, 1, "tavrin-store: import takes one file" + help},
        {"import of a missing file", {"import", "missing.reg"}, 2,
         "tavrin-store: cannot read missing.reg: No such file or directory\n"},
        {"import of a directory", {"import", "."}, 2, "tavrin-store: cannot read .: Is a directory\n"},
        {"export with an unknown option", {"export", "--utf16"}, 1, "tavrin-store: unknown option --utf16" + help},
        {"export of too much", {"export", "HKCU", "a.reg", "b.reg"}, 1,
         "tavrin-store: export takes at most a key and a file" + help},
        {"export of a key with no root", {"export", "Software\\x", "out.reg"}, 1,
         "tavrin-store: Software\\x does not begin with a root key's name" + help},
        {"export of a missing key", {"export", "HKCU\\Nope"}, 2,
         "tavrin-store: no key HKCU\\Nope in the registry store " + store_.string() + "\n"},
        {"export over the store", {"export", store_.string()}, 2,
         "tavrin-store: will not write the export over the registry store " + store_.string() + "\n"},
        {"export into a missing directory", {"export", "no/such/out.reg"}, 2,
         "tavrin-store: cannot write no/such/out.reg: No such file or directory\n"},
        {"check with an argument", {"check", "x"}, 1, "tavrin-store: check takes no arguments" + help},
    };
    // Run against a filled store, so that each fault is also shown to leave its bytes alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome r = Tool(row.args);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(row.exitCode, r.exitCode);
        EXPECT_EQ(row.err, r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(storeBytes, ReadBytes(store_));
    }

    Outcome r = Tool({"--help"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("", r.err);
    // Only the beginning is fixed, so the rest of the help can change without touching this test.
    // Unlike the hints above, the help goes to standard output and ends with 0.
    EXPECT_EQ(0u, r.out.find("Usage: tavrin-store import FILE.reg\n")) << r.out;
}

// A user who may not write the store (as root: nobody; else: the store and
// its directory lose their write bits) still reads it, with no journal of
// its own, and an import is refused whole.
TEST_F(StoreTool, AUserWhoMayNotWriteTheStoreReadsItAndImportsNothing)
{
    ASSERT_NO_FATAL_FAILURE(Import(SampleRegFile(true)));
    WriteBytes(dir_.Path() / "more.reg", std::string(kRegFileHeader5) + "[HKEY_CURRENT_USER\\More]\n");
    // Made up of read bits for everyone. Directories and the command also need the execute bits,
    // without which a directory cannot be entered nor the program started.
    const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms traversable = readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // As root the commands run as another user, so the owner may keep its write bit. Otherwise the
    // owner is the very user under test and has to lose it.
    const fs::perms owner = geteuid() == 0 ? fs::perms::owner_write : fs::perms::none;
    // A copy of the command that the unprivileged user can reach.
    tool_ = (dir_.Path() / "tavrin-store").string();
    // The copy is made while the directory can still be written to; the change to the directory's
    // own permissions therefore comes last.
    fs::copy_file(g_storeTool, tool_);
    fs::permissions(tool_, traversable);
    fs::permissions(dir_.Path() / "more.reg", readable);
    // Reading shared by the store's owner: the store and its log and index.
    for (const char* side : {"", "-wal", "-shm"})
        fs::permissions(store_.string() + side, readable | owner);
    fs::permissions(dir_.Path(), traversable | owner);
    const std::string bytes = ReadBytes(store_);

    // The file to import is readable and correct, so the refusal can only come from the store,
    // which the exit code 3 says too.
    Outcome in = Tool({"import", "more.reg"}, User::kUnprivileged);
    EXPECT_EQ(3, in.exitCode);
    EXPECT_EQ(0u, in.err.find("tavrin-store: registry store " + store_.string() + ": this user may not change it"))
        << in.err;
    Outcome out = Tool({"export", "--utf8"}, User::kUnprivileged);
    EXPECT_EQ(0, out.exitCode) << out.err;
    EXPECT_EQ(kSampleExport, out.out);
    Outcome check = Tool({"check"}, User::kUnprivileged);
    EXPECT_EQ(0, check.exitCode) << check.err;
    EXPECT_EQ(store_.string() + ": ok\n", check.out);

    fs::permissions(dir_.Path(), fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(bytes, ReadBytes(store_));
    // The expected list has parentheses around it because the macro would otherwise split it at
    // the commas. A registry.db-journal left by one of the three commands would be a fourth name
    // and fail here.
    EXPECT_EQ((std::vector<std::string>{"registry.db", "registry.db-shm", "registry.db-wal"}), [&] {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(dir_.Path()))
            if (e.path().filename().string().rfind("registry.db", 0) == 0)
                names.push_back(e.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }()) << "nothing beside the store but the log and index its writer keeps";
}

TEST_F(StoreTool, CheckSaysWhatItFound)
{
    // A store that does not exist is a valid state and not a fault: the check ends with 0 and says
    // on standard output that there is none yet.
    Outcome r = Tool({"check"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(store_.string() + ": no store yet, an empty registry\n", r.out);
    EXPECT_EQ("", r.err);

    ASSERT_NO_FATAL_FAILURE(Import(SampleRegFile(true)));
    r = Tool({"check"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(store_.string() + ": ok\n", r.out);
    EXPECT_EQ("", r.err);
}

// A file that is not a store is left as it is by every command, which says
// once why it could not use it.
TEST_F(StoreTool, AFileThatIsNotAStoreIsLeftAlone)
{
    ASSERT_NO_FATAL_FAILURE(Import(SampleRegFile(true)));
    // Taken from a real store, so that the row cut in half still begins as a store does and only
    // its later part is gone.
    const std::string database = ReadBytes(store_);
    // A file known to import, so that each failure below is due to the store and not to the input.
    WriteBytes(dir_.Path() / "good.reg", SampleRegFile(true));
    struct Row {
        const char* name;
        std::string bytes;
    };
    // The second row gives its length because its fourth byte is NUL, where a plain literal would
    // end.
    const Row rows[] = {
        {"a registry editor file", SampleRegFile(true)},
        {"random bytes", std::string("\x93\x11\xfe\x00\x42 not a database at all", 28)},
        {"a database cut short", database.substr(0, database.size() / 2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UseStore(dir_.Path() / (std::string("not-a-store-") + std::to_string(&row - rows)));
        WriteBytes(store_, row.bytes);
        // The three commands run one after another on the same file, and its bytes are compared
        // after each, so the one that changed it is named by the trace.
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"import", "good.reg"}, {"export"}, {"check"}}) {
            SCOPED_TRACE(args[0]);
            Outcome r = Tool(args);
            EXPECT_EQ(3, r.exitCode);
            EXPECT_EQ(0u, r.err.find("tavrin-store: registry store " + store_.string() + ": ")) << r.err;
            // Exactly one line end means exactly one message: the reason must not be reported
            // again on the way out. The reason's wording is left open, as only the beginning of
            // the line is compared.
            EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
            EXPECT_EQ("", r.out);
            EXPECT_EQ(row.bytes, ReadBytes(store_));
        }
    }
}

}  // namespace
}  // namespace storetest
