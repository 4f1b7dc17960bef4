/*
 * tavrin-capture end to end: the built command run as a process on the
 * capture fixtures, its outputs compared byte for byte, its exit codes,
 * and the registry as it was before (natively the store the environment
 * names is never made, and the scratch directory is gone; under Wine the
 * scratch keys are gone, and HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER
 * export as before).
 *
 *   --mode=native|windows  --tool=<tavrin-capture>  --fixtures=<dir>
 *   windows mode: --bits=32|64, --client=<activationclient.exe>, and
 *   optionally --other-tool and --other-fixtures of the other bitness.
 */
#include "fixtures/CaptureFixture.h"
#include "support/TestArgs.h"
#include "support/TestBytes.h"
#include "support/TestFiles.h"
#include "support/TestProcess.h"
#include "support/TestRegEntries.h"
#include "support/TestWine.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;

// Runs the capture command as a child process on fixture servers and holds its exit code, standard
// output and standard error against text built here. main fills g_config from the command line
// before the tests start; helpers and tests read it to choose between native runs and runs under
// Wine. A test makes a CaseDir, puts fixtures in it with Place and calls Capture, which goes
// through RunIn for the environment and the working directory. ExpectedReg fills the templates to
// give the text that RegText should decode from the output. The CaptureWindows tests skip
// themselves natively.
struct Config {
    bool windows = false;
    int bits = 64;
    std::string tool, fixtures, client, otherTool, otherFixtures, prefix;
} g_config;

// Each search resumes behind the text just inserted, so a replacement that contains from is not
// replaced again: doubling the backslash of a\b puts two at index 1 and goes on at index 3. from
// must not be empty, as an empty string is found at every position and the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A case's directories: work, where the command runs and the fixtures
// lie, and tmp, the command's temporary directory natively.
struct CaseDir {
    // Both directories must exist before a run: work is the child's current directory, and tmp is
    // what TMPDIR names. The store's file is deliberately not made, since ExpectNoScratch takes
    // its presence as a failure.
    CaseDir()
    {
        root = testsupport::MakeTempDir("capture-e2e");
        fs::create_directories(root / "work");
        fs::create_directories(root / "tmp");
    }
    // Pass a CaseDir by reference: the destructor of a copy would remove the tree while the
    // original still uses it.
    ~CaseDir() { fs::remove_all(root); }
    fs::path Work() const { return root / "work"; }
    fs::path Tmp() const { return root / "tmp"; }
    fs::path Store() const { return root / "registry.db"; }
    // A path in the work directory as the command sees it.
    std::string Shown(const std::string& name) const
    {
        // Under Wine the command is given and prints Windows paths, so expected text must be built
        // from this form; ExpectedReg relies on its backslashes to find the folder.
        fs::path path = Work() / name;
        return g_config.windows ? testsupport::WinePath(path.string()) : path.string();
    }
    fs::path root;
};

// Copies a fixture into the work directory under the name as, so that tests can use one server
// name for different fixtures. other takes it from the fixtures of the other bitness.
void Place(const CaseDir& dir, const std::string& fixture, const std::string& as, bool other = false)
{
    fs::copy_file(fs::path(other ? g_config.otherFixtures : g_config.fixtures) / fixture, dir.Work() / as,
                  fs::copy_options::overwrite_existing);
}

// argv is taken by value because the Wine branch puts the loader in front of it. Relative names in
// the arguments resolve against the work directory in both modes.
ProcessResult RunIn(const CaseDir& dir, std::vector<std::string> argv, const fs::path* stdoutFile = nullptr)
{
    // Natively the two variables point the command's registry store and its temporary files into
    // the case's own tree, where ExpectNoScratch can look for what is left behind.
    if (!g_config.windows)
        return testsupport::RunProcess(
            argv, testsupport::EnvironmentWith({"TAVRIN_REGISTRY=" + dir.Store().string(), "TMPDIR=" + dir.Tmp().string()}),
            dir.Work(), stdoutFile);
    argv.insert(argv.begin(), "wine");
    return testsupport::RunWine(argv, testsupport::WineEnvironment(g_config.prefix), dir.Work(), stdoutFile);
}

// An empty tool means the one from the command line, which main has made absolute. A relative one,
// as the twin test passes, is looked up from the work directory.
ProcessResult Capture(const CaseDir& dir, const std::vector<std::string>& args, const std::string& tool = {})
{
    std::vector<std::string> argv = {tool.empty() ? g_config.tool : tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(dir, argv);
}

// A path as a registry editor file writes it in a string.
std::string RegEscaped(const std::string& text)
{
    // In C++ source these literals are one backslash and two: C:\x becomes C:\\x, the form inside
    // a quoted value of a registry editor file.
    return ReplaceAll(text, "\\", "\\\\");
}

// The text of the editor's own file: UTF-16LE after a byte-order mark,
// lines ended by CR LF; "" (and a failure) for anything else.
std::string RegText(const std::string& bytes)
{
    // The size is checked first, so that output shorter than the mark is reported as a test
    // failure instead of being decoded.
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xff\xfe") != 0) {
        ADD_FAILURE() << "no UTF-16 byte-order mark";
        return {};
    }
    std::string text = testsupport::Utf8FromUtf16Le(bytes.substr(2));
    // Folding CR LF to LF and then putting the CRs back gives the same text only if each LF had
    // its CR: a line ended by a bare LF comes back one byte longer. The expectation does not stop
    // the test, so the text is still returned for the caller's comparison.
    EXPECT_EQ(testsupport::WithCrLf(ReplaceAll(text, "\r\n", "\n")), text) << "a line not ended by CR LF";
    return ReplaceAll(text, "\r\n", "\n");
}

// The same class keys are shown under different roots in the two modes; ExpectedReg puts the right
// one in for {classes}.
const char kClassesNative[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
const char kClassesWindows[] = "HKEY_CLASSES_ROOT";

// What the fixture registers, {classes} its classes root, {server} its
// path and {typelib} the type library's keys.
const char kClassesTemplate[] =
    "[{classes}\\CLSID]\n\n"
    "[{classes}\\CLSID\\" CAPTURE_FIXTURE_CLSID "]\n@=\"Tavrin capture fixture\"\n\n"
    "[{classes}\\CLSID\\" CAPTURE_FIXTURE_CLSID "\\InprocServer32]\n@=\"{server}\"\n"
    "\"ThreadingModel\"=\"Apartment\"\n\n"
    "[{classes}\\CLSID\\" CAPTURE_FIXTURE_CLSID "\\ProgID]\n@=\"" CAPTURE_FIXTURE_PROGID "\"\n\n"
    "[{classes}\\CLSID\\" CAPTURE_FIXTURE_CLSID "\\Programmable]\n\n"
    "[{classes}\\CLSID\\" CAPTURE_FIXTURE_CLSID "\\TypeLib]\n@=\"" CAPTURE_FIXTURE_TLBID "\"\n\n"
    "[{classes}\\CLSID\\" CAPTURE_FIXTURE_CLSID "\\VersionIndependentProgID]\n@=\"" CAPTURE_FIXTURE_VI_PROGID
    "\"\n\n"
    "[{classes}\\Interface]\n\n"
    "[{classes}\\Interface\\" CAPTURE_FIXTURE_IID "]\n@=\"ICaptureFixture\"\n\n"
    "{proxy16}"
    "[{classes}\\Interface\\" CAPTURE_FIXTURE_IID "\\ProxyStubClsid32]\n@=\"" CAPTURE_FIXTURE_AUTOMATION_PROXY
    "\"\n\n"
    "[{classes}\\Interface\\" CAPTURE_FIXTURE_IID "\\TypeLib]\n@=\"" CAPTURE_FIXTURE_TLBID "\"\n\"Version\"=\"1.0\"\n\n"
    "[{classes}\\" CAPTURE_FIXTURE_VI_PROGID "]\n@=\"Tavrin capture fixture\"\n\n"
    "[{classes}\\" CAPTURE_FIXTURE_VI_PROGID "\\CLSID]\n@=\"" CAPTURE_FIXTURE_CLSID "\"\n\n"
    "[{classes}\\" CAPTURE_FIXTURE_VI_PROGID "\\CurVer]\n@=\"" CAPTURE_FIXTURE_PROGID "\"\n\n"
    "[{classes}\\" CAPTURE_FIXTURE_PROGID "]\n@=\"Tavrin capture fixture\"\n\n"
    "[{classes}\\" CAPTURE_FIXTURE_PROGID "\\CLSID]\n@=\"" CAPTURE_FIXTURE_CLSID "\"\n\n"
    "[{classes}\\{TypeLib}]\n\n"
    "[{classes}\\{TypeLib}\\" CAPTURE_FIXTURE_TLBID "]\n\n"
    "[{classes}\\{TypeLib}\\" CAPTURE_FIXTURE_TLBID "\\1.0]\n@=\"Tavrin capture fixture types\"\n\n"
    "[{classes}\\{TypeLib}\\" CAPTURE_FIXTURE_TLBID "\\1.0\\0]\n\n"
    "[{classes}\\{TypeLib}\\" CAPTURE_FIXTURE_TLBID "\\1.0\\0\\{win}]\n@=\"{tlbserver}\"\n\n"
    "[{classes}\\{TypeLib}\\" CAPTURE_FIXTURE_TLBID "\\1.0\\FLAGS]\n@=\"{flags}\"\n\n"
    "{helpdir}"
    "{wow}";

// What Wine's RegisterTypeLib writes for the 32-bit view too, from a
// 64-bit process.
const char kOtherViewInterface[] =
    "[HKEY_CLASSES_ROOT\\Wow6432Node]\n\n"
    "[HKEY_CLASSES_ROOT\\Wow6432Node\\Interface]\n\n"
    "[HKEY_CLASSES_ROOT\\Wow6432Node\\Interface\\" CAPTURE_FIXTURE_IID "]\n@=\"ICaptureFixture\"\n\n"
    "[HKEY_CLASSES_ROOT\\Wow6432Node\\Interface\\" CAPTURE_FIXTURE_IID "\\ProxyStubClsid]\n@=\""
    CAPTURE_FIXTURE_AUTOMATION_PROXY "\"\n\n"
    "[HKEY_CLASSES_ROOT\\Wow6432Node\\Interface\\" CAPTURE_FIXTURE_IID "\\ProxyStubClsid32]\n@=\""
    CAPTURE_FIXTURE_AUTOMATION_PROXY "\"\n\n"
    "[HKEY_CLASSES_ROOT\\Wow6432Node\\Interface\\" CAPTURE_FIXTURE_IID "\\TypeLib]\n@=\"" CAPTURE_FIXTURE_TLBID
    "\"\n\"Version\"=\"1.0\"\n\n";

// Goes last in both modes. The settings end in a newline of their own, so the one after {settings}
// makes the blank line that closes the section.
const char kSettings[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TavrinFixture]\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TavrinFixture\\Capture]\n{settings}\n";

// The registry editor file of the fixture at name, captured in dir.
std::string ExpectedReg(const CaseDir& dir, const std::string& name, int bits)
{
    // The path as the command sees it, unescaped; each place that puts it inside a quoted value
    // escapes it there.
    std::string server = dir.Shown(name);
    // bits is the server's bitness and can differ from g_config.bits: the twin test asks for 32
    // while the command under test is 64-bit.
    std::string text = ReplaceAll(kClassesTemplate, "{classes}", g_config.windows ? kClassesWindows : kClassesNative);
    std::string win = bits == 64 ? "win64" : "win32";
    // The order matters, because the whole text is compared: natively Mode comes before Level, and
    // the Wine branch below swaps them.
    std::string settings = "\"Mode\"=\"capture\"\n\"Level\"=dword:00000003\n";
    if (g_config.windows) {
        // Wine's RegisterTypeLib: its own spelling of the key, the paths
        // in their long form, the image's flag, the help directory, and
        // the 16-bit proxy's key; Wine's registry lists values by name.
        std::string folder = server.substr(0, server.rfind('\\'));
        // The braces keep this replacement to the library's root key; the TypeLib sub-keys under
        // CLSID and Interface have no braces in the template and keep their spelling.
        text = ReplaceAll(text, "{TypeLib}", "Typelib");
        text = ReplaceAll(text, "{tlbserver}", RegEscaped("\\\\?\\" + server));
        text = ReplaceAll(text, "{flags}", "8");
        // A whole section, header and blank line included, goes in for the placeholder, so that
        // the native branch can drop it by replacing it with nothing.
        text = ReplaceAll(text, "{helpdir}", "[" + std::string(kClassesWindows) + "\\Typelib\\" CAPTURE_FIXTURE_TLBID
                                                 "\\1.0\\HELPDIR]\n@=\"" + RegEscaped("\\\\?\\" + folder) + "\"\n\n");
        text = ReplaceAll(text, "{proxy16}", "[" + std::string(kClassesWindows) + "\\Interface\\" CAPTURE_FIXTURE_IID
                                                 "\\ProxyStubClsid]\n@=\"" CAPTURE_FIXTURE_AUTOMATION_PROXY "\"\n\n");
        // The second copy of the interface keys is expected from a 64-bit server only; for a
        // 32-bit one the placeholder vanishes.
        text = ReplaceAll(text, "{wow}", bits == 64 ? kOtherViewInterface : "");
        settings = "\"Level\"=dword:00000003\n\"Mode\"=\"capture\"\n";
        // HKEY_CLASSES_ROOT is a root of its own here, so the classes come before the first
        // HKEY_LOCAL_MACHINE key.
        text = "Windows Registry Editor Version 5.00\n\n" + text + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n" + kSettings;
    } else {
        text = ReplaceAll(text, "{TypeLib}", "TypeLib");
        text = ReplaceAll(text, "{tlbserver}", RegEscaped(server));
        text = ReplaceAll(text, "{flags}", "0");
        text = ReplaceAll(text, "{helpdir}", "");
        text = ReplaceAll(text, "{proxy16}", "");
        text = ReplaceAll(text, "{wow}", "");
        // Natively the classes lie below HKEY_LOCAL_MACHINE\SOFTWARE, so the headers of both
        // parent keys must precede them, and the settings key follows as a later sibling of
        // Classes.
        text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n\n" + text + kSettings;
    }
    // These last replacements run after the branches because both modes need them, and {settings}
    // is in the text only once kSettings has been appended. {tlbserver} is not touched by
    // {server}, as the opening brace is part of the name searched for.
    text = ReplaceAll(text, "{win}", win);
    text = ReplaceAll(text, "{server}", RegEscaped(server));
    return ReplaceAll(text, "{settings}", settings);
}

// Under Wine: a key's export, or "" when it does not exist.
std::string ExportKey(const CaseDir& dir, const std::string& key, const std::string& file)
{
    // The export goes beside the work directory, not into it, and /y lets it overwrite a file
    // without asking. A nonzero exit is read as an absent key.
    ProcessResult r = RunIn(dir, {"reg", "export", key, (dir.root / file).string(), "/y"});
    return r.exitCode == 0 ? testsupport::ReadBytes(dir.root / file) : std::string();
}

// The registry as a capture must leave it: natively no store made and
// the scratch directory gone, under Wine no scratch keys.
void ExpectNoScratch(const CaseDir& dir)
{
    if (g_config.windows) {
        // The parent key itself must be gone, not just this run's scratch key. A test that leaves
        // anything below it has to delete it before it ends, or later tests in the same prefix
        // fail here.
        EXPECT_EQ("", ExportKey(dir, "HKCU\\Software\\Tavrin", "tavrin.reg")) << "the scratch keys are left";
    } else {
        EXPECT_FALSE(fs::exists(dir.Store())) << "the store the environment names was made";
        // The directory was made by CaseDir and must still be there; it is its contents that the
        // command has to remove.
        EXPECT_TRUE(fs::is_empty(dir.Tmp())) << "the scratch directory is left";
    }
}

// What the command must say on standard error about the one key the fixture writes outside its
// class registration.
const char kOutside[] = "Outside the classes: HKEY_LOCAL_MACHINE\\SOFTWARE\\TavrinFixture\\Capture";

// Covers the default output and the same capture written to a named file, with exports of both
// hives taken around the two runs under Wine.
TEST(Capture, RegistryFileToStandardOutputAndFile)
{
    CaseDir dir;
    Place(dir, "captureserver.dll", "captureserver.dll");
    std::string hklm, hkcu;
    if (g_config.windows) {
        hklm = ExportKey(dir, "HKLM", "hklm-before.reg");
        hkcu = ExportKey(dir, "HKCU", "hkcu-before.reg");
    }
    ProcessResult r = Capture(dir, {"captureserver.dll"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    // The server was named by a relative path, but the expected values hold the full one.
    EXPECT_EQ(ExpectedReg(dir, "captureserver.dll", g_config.bits), RegText(r.out));
    EXPECT_NE(std::string::npos, r.err.find(kOutside)) << r.err;
    ExpectNoScratch(dir);

    // The same bytes to a file, and nothing on standard output.
    ProcessResult toFile = Capture(dir, {"--reg", "out.reg", "captureserver.dll"});
    EXPECT_EQ(0, toFile.exitCode) << toFile.err;
    EXPECT_EQ("", toFile.out);
    // Compared as raw bytes, so the byte-order mark and the line ends have to agree too.
    EXPECT_EQ(r.out, testsupport::ReadBytes(dir.Work() / "out.reg"));
    ExpectNoScratch(dir);
    if (g_config.windows) {
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both exports of a whole hive
        // on a mismatch.
        EXPECT_TRUE(hklm == ExportKey(dir, "HKLM", "hklm-after.reg")) << "HKEY_LOCAL_MACHINE changed";
        EXPECT_TRUE(hkcu == ExportKey(dir, "HKCU", "hkcu-after.reg")) << "HKEY_CURRENT_USER changed";
    }
}

TEST(Capture, PathAsText)
{
    CaseDir dir;
    Place(dir, "captureserver.dll", "captureserver.dll");
    // Neither text has a backslash, so escaping leaves it as it is.
    const std::string text = g_config.windows ? "[INSTALLDIR]captureserver.dll" : "/opt/x/captureserver.dll";
    ProcessResult r = Capture(dir, {"--path-as", text, "captureserver.dll"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    std::string expected = ExpectedReg(dir, "captureserver.dll", g_config.bits);
    // The expected text is already escaped, so the path has to be searched for in its escaped
    // form. Under Wine the type library's value keeps its prefix and becomes
    // \\\\?\\[INSTALLDIR]captureserver.dll, while the help directory, which holds the folder
    // without the file name, stays unchanged.
    expected = ReplaceAll(expected, RegEscaped(dir.Shown("captureserver.dll")), RegEscaped(text));
    EXPECT_EQ(expected, RegText(r.out));
}

// How a run ends, and the scratch registry gone after each.
struct Ending {
    // Also becomes the test's name, with each character other than a letter or digit turned into
    // an underscore.
    const char* name;
    std::vector<std::string> args;
    // Empty when the row needs no server on disk, as for a missing file or a usage error.
    std::string fixture;  // placed as server.dll, when given
    // For a crash this is 128 plus the signal number: 139 for signal 11, 134 for signal 6.
    int nativeCode;
    int windowsCode;
    // Written with bare LF in both modes; the test turns it into CR LF under Wine. It is compared
    // whole, unlike err.
    std::string out;  // {server}: the server's path as shown
    std::vector<std::string> err;  // lines or their beginnings that standard error holds; {server} as in out
    bool usage = false;            // out is the message before the usage text
    // Empty means the same as out, so a row cannot ask for no output under Wine when out has some.
    std::string windowsOut;        // when given, out under Wine
    // Empty falls back to err in the same way.
    std::vector<std::string> windowsErr;  // when given, err under Wine
};

// What Wine writes when it hands a crashed program to its debugger.
const char kWineDebugger[] = "starting debugger";

// Starts with the line end of the message before it and a blank line, so rows with usage set give
// their message without a newline.
const char kUsageText[] =
    "\n\n"
    "Usage: tavrin-capture [options] server.dll\n"
    "Calls the server's DllRegisterServer against a scratch registry and\n"
    "writes what it registered; the registry itself is left as it was.\n"
    "  --reg FILE        the registry editor file (to standard output when\n"
    "                    no output is named)\n"
    "  --manifest FILE   a registration-free manifest (Windows servers)\n"
    "  --wxs FILE        an installer source fragment (Windows servers)\n"
    "  --name NAME       the manifest's assembly name (the file's name)\n"
    "  --version A.B.C.D the manifest's assembly version (the file's version)\n"
    "  --path-as TEXT    TEXT wherever the server's path is in a value\n"
    "A FILE of - is standard output.\n";

// Adds nothing to the base; TEST_P and the instantiation below need a class to name the suite by.
class Endings : public ::testing::TestWithParam<Ending> {};

// Runs the command once for a row of the table and checks its exit code, its whole standard output
// and the expected beginnings of lines on standard error.
TEST_P(Endings, EndAsTheToolWithNoScratchLeft)
{
    const Ending& ending = GetParam();
    CaseDir dir;
    if (!ending.fixture.empty())
        Place(dir, ending.fixture, "server.dll");
    ProcessResult r = Capture(dir, ending.args);
    EXPECT_EQ(g_config.windows ? ending.windowsCode : ending.nativeCode, r.exitCode) << r.err;
    std::string out = g_config.windows && !ending.windowsOut.empty() ? ending.windowsOut : ending.out;
    // The path goes in first, then the usage text, and the line ends are converted last, so that
    // the newlines of both parts are covered.
    out = ReplaceAll(out, "{server}", dir.Shown("server.dll"));
    if (ending.usage)
        out += kUsageText;
    if (g_config.windows)
        out = ReplaceAll(out, "\n", "\r\n");
    EXPECT_EQ(out, r.out);
    const std::string lineEnd = g_config.windows ? "\r\n" : "\n";
    // A line end is put in front so that the first line can be matched like the others: each
    // expected text is searched for with a line end before it, which ties it to the start of a
    // line but leaves its end open.
    const std::string err = lineEnd + r.err;
    for (const std::string& line : g_config.windows && !ending.windowsErr.empty() ? ending.windowsErr : ending.err) {
        EXPECT_NE(std::string::npos, err.find(lineEnd + ReplaceAll(line, "{server}", dir.Shown("server.dll"))))
            << "no line " << line << " in:\n" << r.err;
    }
    if (g_config.windows) {
        // A crash has to be handled within the command's own process; this text would mean that it
        // reached Wine's debugger.
        EXPECT_EQ(std::string::npos, r.err.find(kWineDebugger)) << r.err;
    }
    ExpectNoScratch(dir);
}

// A placeholder stays in the text until the test knows its directory and fills in the path.
const char kFailed[] =
    "OleName  = server\nFilePath = {server}\nCall     = DllRegisterServer()\nStatus   = Failure.\n";
// Shared by the rows for a missing server and a missing dependency: standard output is the same
// for both, and the line on standard error tells them apart.
const char kLoadFailed[] = "LoadLibrary(\"{server}\") failed.\nGetLastError returns 0x0000007e.\n";

// The crash guard's lines, as the tool writes them for the same crash.
std::string Crashed(const std::string& what)
{
    // Returns text with {server} still in it, because the rows are built before any CaseDir
    // exists.
    return "tavrin: {server} crashed in DllRegisterServer(): " + what;
}
// Stops before the offset, which depends on how the fixture was built; matching the beginning of a
// line is enough.
const char kAtServer[] = "tavrin: at {server}+0x";
// Used for both the abort and the C++ exception row under Wine, where the report does not tell the
// two apart.
const char kAbortWords[] = "abort() was called (as terminate() does for a C++ exception that nothing caught)";

// A row gives the native exit code first and the Windows one second. For the crashes the Windows
// codes are low bytes: 0xC0000005, an access violation, gives 5 and 0xC00000FD, a stack overflow,
// gives 0xfd; abort() ends with 3 there. Rows whose last two members are empty expect the same
// text in both modes.
INSTANTIATE_TEST_SUITE_P(
    Capture, Endings,
    ::testing::Values(
        Ending{"failing server", {"server.dll"}, "capturefail.dll", 5, 5, kFailed,
               {"tavrin: DllRegisterServer() returned 0x80004005: "}, false, "", {}},
        // It writes its keys first. Wine passes on the low byte of the
        // exception code.
        Ending{"crashing server", {"server.dll"}, "capturecrash.dll", 128 + 11, 5, "",
               {Crashed("SIGSEGV, an access to memory it may not touch, at address 0x0"), kAtServer}, false, "",
               {Crashed("an access violation writing address 0x00000000"), kAtServer}},
        // The guard's report and cleanup on what is left of the stack.
        Ending{"stack overflow", {"server.dll"}, "overflowserver.dll", 128 + 11, 0xfd, "",
               {Crashed("SIGSEGV, a stack overflow"), kAtServer}, false, "", {Crashed("a stack overflow"), kAtServer}},
        Ending{"abort", {"server.dll"}, "abortserver.dll", 128 + 6, 3, "", {Crashed("SIGABRT, abort() was called")},
               false, "", {Crashed(kAbortWords)}},
        // Natively terminate() first, then abort(): the cleanup once.
        Ending{"C++ exception", {"server.dll"}, "throwserver.dll", 128 + 6, 3, "",
               {Crashed("a C++ exception that nothing caught (thrown by the fixture), which ends in terminate() and "
                        "abort()")},
               false, "", {Crashed(kAbortWords)}},
        Ending{"missing server", {"server.dll"}, "", 3, 3, kLoadFailed, {"tavrin: server.dll does not exist."},
               false, "", {}},
        Ending{"missing dependency", {"server.dll"}, "needsdep.dll", 3, 3, kLoadFailed,
               {"tavrin: the loader says: bdep.dll: cannot open shared object file"}, false, "",
               {"tavrin: server.dll needs bdep.dll, which was not found."}},
        Ending{"no entry point", {"server.dll"}, "noexport.dll", 4, 4,
               "{server} was loaded, but the DllRegisterServer() entry point was not found.\n\n"
               "DllRegisterServer may not be exported, or a corrupt version of {server} may be in memory.\n",
               {"tavrin: server.dll exports neither DllRegisterServer nor DllUnregisterServer: it is no "
                "self-registering server."},
               false, "", {}},
        Ending{"unwritable output", {"--reg", "no/such/dir/out.reg", "server.dll"}, "captureserver.dll", 6, 6, "",
               {"Cannot write no/such/dir/out.reg: "}, false, "", {}},
        Ending{"no server", {"--reg", "-"}, "", 1, 1, "No server file named.", {}, true, "", {}},
        Ending{"unknown option", {"--regs", "x", "server.dll"}, "", 1, 1, "Unrecognized option: --regs", {}, true,
               "", {}},
        Ending{"option without its value", {"--name"}, "", 1, 1, "The option --name needs a value.", {}, true, "",
               {}},
        Ending{"two servers", {"a.dll", "b.dll"}, "", 1, 1, "One server file only: b.dll", {}, true, "", {}},
        // Natively the manifest and the installer source are refused first.
        Ending{"two outputs to standard output", {"--reg", "-", "--wxs=-", "server.dll"}, "", 1, 1,
               "The option --wxs=- is for Windows servers: this build writes the registry file only.", {}, true,
               "Only one output can go to standard output.", {}}),
    [](const ::testing::TestParamInfo<Ending>& row) {
        // GoogleTest accepts letters, digits and underscores in a parameter's name and needs the
        // names to differ, so two rows must not become equal here. "C++ exception" turns into
        // C___exception. The cast matters because isalnum is undefined for negative values.
        std::string name;
        for (const char* p = row.param.name; *p; ++p)
            name += isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

// A capture also clears scratch keys whose process has ended, and must tell them from keys that
// are not a capture's.
TEST(CaptureWindows, LeftoversOfEndedCapturesGo)
{
    if (!g_config.windows)
        GTEST_SKIP() << "scratch keys are Windows'";
    CaseDir dir;
    Place(dir, "captureserver.dll", "captureserver.dll");
    // A capture that no longer runs (no process has id 4000000000), and a
    // key of no capture, which stays.
    const std::string base = "HKCU\\Software\\Tavrin\\Capture\\";
    // The sub-key gives the stale entry contents, so that removing it has to take a tree and not
    // just an empty key.
    ASSERT_EQ(0, RunIn(dir, {"reg", "add", base + "4000000000.1d\\HKLM", "/f"}).exitCode);
    ASSERT_EQ(0, RunIn(dir, {"reg", "add", base + "kept", "/f"}).exitCode);
    // Any successful capture will do; its output goes to a file, since this test does not look at
    // it.
    ProcessResult r = Capture(dir, {"--reg", "out.reg", "captureserver.dll"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("", ExportKey(dir, base + "4000000000.1d", "gone.reg"));
    EXPECT_NE("", ExportKey(dir, base + "kept", "kept.reg"));
    // Takes away the key that was meant to stay, without which ExpectNoScratch would fail in tests
    // that follow in this prefix.
    RunIn(dir, {"reg", "delete", "HKCU\\Software\\Tavrin", "/f"});
}

// Makes a manifest, then creates the class with a small client, once without the manifest and once
// with it.
TEST(CaptureWindows, ManifestActivatesTheClassUnregistered)
{
    if (!g_config.windows)
        GTEST_SKIP() << "manifests are Windows'";
    CaseDir dir;
    Place(dir, "captureserver.dll", "captureserver.dll");
    // The version is given so that the identity can be compared exactly; the name is not, so it
    // comes from the server's file name without its extension.
    ProcessResult r = Capture(dir, {"--manifest", "captureserver.manifest", "--version", "1.2.3.4", "captureserver.dll"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::string manifest = testsupport::ReadBytes(dir.Work() / "captureserver.manifest");
    EXPECT_NE(std::string::npos, manifest.find("<assemblyIdentity type=\"win32\" name=\"captureserver\" "
                                               "version=\"1.2.3.4\" processorArchitecture=\"" +
                                               std::string(g_config.bits == 64 ? "amd64" : "x86") + "\"/>"))
        << manifest;
    // The fixture's own settings key is no class registration, so the command has to say that the
    // manifest lacks it.
    EXPECT_NE(std::string::npos, r.err.find("The manifest leaves out: HKEY_LOCAL_MACHINE\\SOFTWARE\\TavrinFixture"))
        << r.err;

    // The client runs from the directory that holds both the manifest and the server.
    fs::copy_file(g_config.client, dir.Work() / "client.exe");
    ProcessResult without = RunIn(dir, {(dir.Work() / "client.exe").string()});
    // The control run: 0x80040154 is the code for a class that is not registered. It shows that
    // the capture registered nothing for good, so the success below comes from the manifest.
    EXPECT_EQ(1, without.exitCode) << without.out;
    EXPECT_NE(std::string::npos, without.out.find("0x80040154")) << without.out;
    // The program is started by its Unix path, but the manifest is opened by the client itself and
    // needs the Windows form.
    ProcessResult with = RunIn(dir, {(dir.Work() / "client.exe").string(), dir.Shown("captureserver.manifest")});
    EXPECT_EQ(0, with.exitCode) << with.out;
}

// The 64-bit command is given a 32-bit server, which a 64-bit process cannot load, and must still
// deliver the 32-bit capture.
TEST(CaptureWindows, OtherBitnessGoesToItsTwin)
{
    if (!g_config.windows || g_config.bits != 64 || g_config.otherTool.empty())
        GTEST_SKIP() << "the 64-bit command with the 32-bit one beside it";
    CaseDir dir;
    Place(dir, "captureserver.dll", "captureserver.dll", true);
    // The two commands are put side by side under these names, and the first is started from
    // there, so that the 32-bit one is found next to it.
    fs::copy_file(g_config.tool, dir.Work() / "tavrin-capture.exe");
    fs::copy_file(g_config.otherTool, dir.Work() / "tavrin-capture32.exe");
    ProcessResult r = Capture(dir, {"captureserver.dll"}, "tavrin-capture.exe");
    EXPECT_EQ(0, r.exitCode) << r.err;
    // Asks for the 32-bit text: the win32 key, and no second copy of the interface keys.
    EXPECT_EQ(ExpectedReg(dir, "captureserver.dll", 32), RegText(r.out));
    ExpectNoScratch(dir);
}

// The installer's product around the captured fragment.
const char kProduct[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
    "  <Product Id=\"*\" Name=\"Tavrin capture test\" Language=\"1033\" Version=\"1.0.0\"\n"
    "           Manufacturer=\"Tavrin tests\" UpgradeCode=\"6a1f0c3e-7d55-4b7e-9f1e-2b0c7d1e9a01\">\n"
    "    <Package InstallerVersion=\"200\" Compressed=\"yes\" InstallScope=\"perMachine\"/>\n"
    "    <Media Id=\"1\" Cabinet=\"product.cab\" EmbedCab=\"yes\"/>\n"
    "    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">\n"
    "      <Directory Id=\"{folder}\">\n"
    "        <Directory Id=\"INSTALLDIR\" Name=\"TavrinCaptureTest\"/>\n"
    "      </Directory>\n"
    "    </Directory>\n"
    "    <Feature Id=\"Main\" Level=\"1\">\n"
    "      <ComponentRef Id=\"Component_captureserver.dll\"/>\n"
    "    </Feature>\n"
    "  </Product>\n"
    "</Wix>\n";

// Builds an installer from the captured fragment, installs and removes it in the prefix, and
// compares registry exports from before, between and after.
TEST(CaptureWindows, InstallerWritesTheCapturedEntriesAndRemovesThem)
{
    if (!g_config.windows)
        GTEST_SKIP() << "installers are Windows'";
    CaseDir dir;
    Place(dir, "captureserver.dll", "captureserver.dll");
    ProcessResult r = Capture(dir, {"--reg", "captured.reg", "--wxs", "fragment.wxs", "captureserver.dll"});
    ASSERT_EQ(0, r.exitCode) << r.err;

    const bool is64 = g_config.bits == 64;
    // The folder has to agree with the architecture passed to wixl and with the installed path
    // expected below.
    testsupport::WriteBytes(dir.Work() / "product.wxs",
                            ReplaceAll(kProduct, "{folder}", is64 ? "ProgramFiles64Folder" : "ProgramFilesFolder"));
    // wixl is a native program, so it is run directly and not through RunIn, which would start it
    // under Wine.
    ProcessResult wixl = testsupport::RunProcess(
        {"wixl", "-a", is64 ? "x64" : "x86", "-o", "product.msi", "product.wxs", "fragment.wxs"},
        testsupport::EnvironmentWith({}), dir.Work());
    ASSERT_EQ(0, wixl.exitCode) << wixl.err;

    // The captured entries, the server where the installer puts it.
    std::string installed = std::string(is64 ? "C:\\Program Files" : "C:\\Program Files (x86)") +
                            "\\TavrinCaptureTest\\captureserver.dll";
    std::string captured = RegText(testsupport::ReadBytes(dir.Work() / "captured.reg"));
    // The capture holds the path in the work directory; replacing it with the installed path gives
    // the entries the installer should write. As a set, they can be looked up whatever their order
    // in an export.
    std::set<std::string> expected =
        testsupport::RegEntries(ReplaceAll(captured, RegEscaped(dir.Shown("captureserver.dll")), RegEscaped(installed)));

    // Without it the export would show the view of the reg program's own bitness, not the one the
    // package writes to.
    const std::string view = is64 ? "/reg:64" : "/reg:32";
    auto machine = [&](const char* file) {
        RunIn(dir, {"reg", "export", "HKLM", (dir.root / file).string(), "/y", view});
        // substr(2) drops the byte-order mark, so the export must have been written by then.
        return testsupport::RegEntries(testsupport::Utf8FromUtf16Le(testsupport::ReadBytes(dir.root / file).substr(2)));
    };
    std::set<std::string> before = machine("before.reg");
    // /qn runs the installer without any window, so nothing waits for an answer.
    ProcessResult install = RunIn(dir, {"msiexec", "/i", "product.msi", "/qn"});
    ASSERT_EQ(0, install.exitCode) << install.out << install.err;
    std::set<std::string> after = machine("installed.reg");
    size_t fresh = 0;
    for (const std::string& entry : expected) {
        EXPECT_TRUE(after.count(entry)) << "not installed: " << entry;
        // Adds 1 for an entry that was absent before the installation and 0 for one that was
        // there.
        fresh += !before.count(entry);
    }
    // Entries present beforehand would pass the check above even if the installer wrote nothing,
    // so enough of them have to be new for the test to mean something.
    EXPECT_GT(fresh, 10u) << "the capture's entries were there before the installation";

    ProcessResult remove = RunIn(dir, {"msiexec", "/x", "product.msi", "/qn"});
    ASSERT_EQ(0, remove.exitCode) << remove.out << remove.err;
    std::set<std::string> removed = machine("removed.reg");
    for (const std::string& entry : expected) {
        // An entry that was there before the installation is not the product's to remove, so just
        // the new ones are required to be gone.
        if (!before.count(entry)) {
            EXPECT_FALSE(removed.count(entry)) << "not removed: " << entry;
        }
    }
}

}  // namespace

// GoogleTest takes its own flags out of argv first, so whatever remains must be an option of this
// program; anything else ends the run with 2 before a test starts.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string mode = "native", bits = "64";
    for (int i = 1; i < argc; ++i) {
        using testsupport::TakeOption;
        // The chain stops at the first call that recognizes the argument and stores its value; the
        // error is reached when none of them does.
        if (!TakeOption(argv[i], "--mode", mode) && !TakeOption(argv[i], "--bits", bits) &&
            !TakeOption(argv[i], "--tool", g_config.tool) && !TakeOption(argv[i], "--fixtures", g_config.fixtures) &&
            !TakeOption(argv[i], "--client", g_config.client) &&
            !TakeOption(argv[i], "--other-tool", g_config.otherTool) &&
            !TakeOption(argv[i], "--other-fixtures", g_config.otherFixtures)) {
            fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    // Other spellings are not refused: any mode but "windows" counts as native, and any bits but
    // "32" as 64.
    g_config.windows = mode == "windows";
    g_config.bits = bits == "32" ? 32 : 64;
    if (g_config.tool.empty() || g_config.fixtures.empty() || (g_config.windows && g_config.client.empty())) {
        fprintf(stderr, "usage: %s --mode=native|windows --tool=PATH --fixtures=DIR [--bits=32|64 --client=PATH"
                        " --other-tool=PATH --other-fixtures=DIR]\n", argv[0]);
        return 2;
    }
    // Commands run in a case's work directory, where a path relative to this process would no
    // longer resolve. Empty paths are left alone, because an empty otherTool is how the twin test
    // knows that it was not given.
    for (std::string* path : {&g_config.tool, &g_config.fixtures, &g_config.client, &g_config.otherTool,
                              &g_config.otherFixtures})
        if (!path->empty())
            *path = fs::absolute(*path).string();
    if (g_config.windows) {
        // Windows mode writes to the registry of a prefix, and the installer test installs a
        // product there, so the prefix has to be named explicitly instead of falling back to
        // Wine's default one.
        const char* prefix = getenv("WINEPREFIX");
        if (!prefix || !prefix[0]) {
            fprintf(stderr, "%s: windows mode needs WINEPREFIX; run it through scripts/wine-prefix run\n", argv[0]);
            return 2;
        }
        g_config.prefix = prefix;
    }
    return RUN_ALL_TESTS();
}
