/*
 * End-to-end tests of the command line and the registration run: the built
 * tool run as a process, its standard output compared byte for byte and its
 * exit code checked, in a fresh directory per case, in both modes of
 * E2eHarness.h.
 *
 * Expected texts are templates: "{dir}" is the directory the tool runs in,
 * as the tool sees it, "{sep}" the platform's path separator and "{usage}"
 * the usage text. The fixture modules append "<entry point> <module path>"
 * to a log for every call, which tells which files were called, and that a
 * file after a failing one was not.
 */
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// ---------------------------------------------------------------- expected texts

const char kUsageFormat[] =
    "\n\nTavrin v1.0002\n"
    "Usage: Tavrin [-ufl] {file.[ocx|dll]}\n"
    "  -u - Unregister object. Can leave off file extension.\n"
    "  -f - Find path of registered object. Report guid also.\n"
    "  -l - List all registered objects.\n"
    "\n"
    "Example:\n"
    "  Tavrin -u hal.ocx\n"
    "finds the registry entry for hal.ocx, determines the full path\n"
    "of the hal.ocx file, and calls DllUnregisterServer on it.\n"
    "\n"
    "Email: {contact}\n";

const char kRegister[] = "DllRegisterServer";

std::string BadFlag(const std::string& flag)
{
    return "Unrecognized flag: " + flag + "{usage}";
}

const std::string kNoFile = "No OCX name specified.{usage}";

std::string Block(const std::string& oleName, const std::string& path, const char* status)
{
    return "OleName  = " + oleName + "\nFilePath = " + path + "\nCall     = " + kRegister +
           "()\nStatus   = " + status + ".\n";
}

std::string Registered(const std::string& oleName, const std::string& path)
{
    return Block(oleName, path, "Success");
}

std::string Refused(const std::string& oleName, const std::string& path)
{
    return Block(oleName, path, "Failure");
}

std::string LoadFailed(const std::string& path, const char* errorText)
{
    return "LoadLibrary(\"" + path + "\") failed.\nGetLastError returns " + errorText + ".\n";
}

const char kModNotFound[] = "0x0000007e";  // 126
const char kBadExeFormat[] = "0x000000c1"; // 193

std::string NotExportedServer(const std::string& path)
{
    return path + " was loaded, but the " + kRegister + "() entry point was not found.\n\n" +
           kRegister + " may not be exported, or a corrupt version of " + path +
           " may be in memory.\n";
}

std::string NotExportedOther(const std::string& path)
{
    return path + " was loaded, but the " + kRegister + "() entry point was not found.\n\n" + path +
           " does not appear to be a .DLL or .OCX file.\n";
}

std::string Called(const std::string& path)
{
    return std::string(kRegister) + " " + path;
}

// ---------------------------------------------------------------- the table

enum class Stdout { kPipe, kFile };
// kListing: the output of -l over a registry that no case seeded, whose
// content natively is nothing and under Wine is the prefix's own classes.
enum class Check { kExact, kListing };

struct Case {
    const char* name;
    Where where;
    std::vector<std::string> args;    // templates
    std::vector<PlacedFile> files;
    std::string expectedOut;          // template
    int expectedCode;
    std::vector<std::string> log;     // templates, one per expected call, in order
    Stdout output = Stdout::kPipe;
    Check check = Check::kExact;
    size_t cwdLength = 0;             // > 0: run in a directory whose full path has this length
};

const Case kCases[] = {
    // Usage errors: nothing is loaded.
    {"no arguments", Where::kBoth, {}, {}, kNoFile, 1, {}},
    {"dash alone", Where::kBoth, {"-"}, {}, BadFlag("-"), 1, {}},
    {"help is no option", Where::kBoth, {"-h", "a.ocx"}, {{"a.ocx", Fixture::kOkServer}}, BadFlag("-h"), 1, {}},
    {"unknown option", Where::kBoth, {"-x"}, {}, BadFlag("-x"), 1, {}},
    {"whole argument named", Where::kBoth, {"-xyz", "a.ocx"}, {{"a.ocx", Fixture::kOkServer}},
     BadFlag("-xyz"), 1, {}},
    {"unknown option after -l wins", Where::kBoth, {"-l", "-x"}, {}, BadFlag("-x"), 1, {}},
    {"options only", Where::kBoth, {"-u"}, {}, kNoFile, 1, {}},
    {"slash question mark", Where::kWindowsOnly, {"/?"}, {}, BadFlag("/?"), 1, {}},
    {"slash alone", Where::kWindowsOnly, {"/", "a.ocx"}, {{"a.ocx", Fixture::kOkServer}}, BadFlag("/"), 1, {}},
    // Natively a leading "/" makes a path, and the path has a directory.
    {"slash question mark is a path", Where::kNativeOnly, {"/?"}, {}, LoadFailed("/?", kModNotFound), 3, {}},

    // Listing: -l wins over files, which are never loaded. With an empty
    // store natively nothing is listed.
    {"list alone", Where::kBoth, {"-l"}, {}, "", 0, {}, Stdout::kPipe, Check::kListing},
    {"list ignores files", Where::kBoth, {"-l", "a.ocx"}, {{"a.ocx", Fixture::kOkServer}}, "", 0, {},
     Stdout::kPipe, Check::kListing},
    {"list then bad flag after file", Where::kBoth, {"-l", "a.ocx", "-x"}, {{"a.ocx", Fixture::kOkServer}},
     "", 0, {}, Stdout::kPipe, Check::kListing},
    {"list in capitals, long", Where::kBoth, {"-LIST", "a.ocx"}, {{"a.ocx", Fixture::kOkServer}}, "", 0,
     {}, Stdout::kPipe, Check::kListing},
    {"list with slash", Where::kWindowsOnly, {"/l", "a.ocx"}, {{"a.ocx", Fixture::kOkServer}}, "", 0, {},
     Stdout::kPipe, Check::kListing},
    {"slash l is a path", Where::kNativeOnly, {"/l"}, {}, LoadFailed("/l", kModNotFound), 3, {}},

    // Registration of one file.
    {"register", Where::kBoth, {"a.ocx"}, {{"a.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx"), 0, {Called("{dir}{sep}a.ocx")}},
    {"one is success", Where::kBoth, {"one.dll"}, {{"one.dll", Fixture::kOneServer}},
     Registered("one", "{dir}{sep}one.dll"), 0, {Called("{dir}{sep}one.dll")}},
    {"failure code", Where::kBoth, {"bad.ocx"}, {{"bad.ocx", Fixture::kFailServer}},
     Refused("bad", "{dir}{sep}bad.ocx"), 5, {Called("{dir}{sep}bad.ocx")}},
    {"missing file", Where::kBoth, {"none.ocx"}, {}, LoadFailed("{dir}{sep}none.ocx", kModNotFound), 3, {}},
    {"text file", Where::kBoth, {"text.ocx"}, {{"text.ocx", Fixture::kTextFile}},
     LoadFailed("{dir}{sep}text.ocx", kBadExeFormat), 3, {}},

    // Only files that are images are given to the loader: a named pipe
    // would hold it until someone wrote to it. A link is followed.
    {"named pipe", Where::kNativeOnly, {"pipe.ocx"}, {{"pipe.ocx", Fixture::kFifo}},
     LoadFailed("{dir}{sep}pipe.ocx", kBadExeFormat), 3, {}},
    {"device", Where::kNativeOnly, {"/dev/null"}, {}, LoadFailed("/dev/null", kBadExeFormat), 3, {}},
    {"named pipe before a server", Where::kNativeOnly, {"a.ocx", "pipe.ocx", "b.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"pipe.ocx", Fixture::kFifo}, {"b.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}pipe.ocx", kBadExeFormat), 3,
     {Called("{dir}{sep}a.ocx")}},
    {"link to a server", Where::kNativeOnly, {"link.ocx"}, {{"link.ocx", Fixture::kLinkToOkServer}},
     Registered("link", "{dir}{sep}link.ocx"), 0, {Called("{dir}{sep}link.ocx")}},

    // The missing entry point: the message depends on the extension alone.
    {"no entry point, .ocx", Where::kBoth, {"a.ocx"}, {{"a.ocx", Fixture::kNoEntryPoints}},
     NotExportedServer("{dir}{sep}a.ocx"), 4, {}},
    {"no entry point, .OCX", Where::kBoth, {"X.OCX"}, {{"X.OCX", Fixture::kNoEntryPoints}},
     NotExportedServer("{dir}{sep}X.OCX"), 4, {}},
    {"no entry point, .Dll", Where::kBoth, {"x.Dll"}, {{"x.Dll", Fixture::kNoEntryPoints}},
     NotExportedServer("{dir}{sep}x.Dll"), 4, {}},
    {"no entry point, .exe", Where::kBoth, {"x.exe"}, {{"x.exe", Fixture::kNoEntryPoints}},
     NotExportedOther("{dir}{sep}x.exe"), 4, {}},
    {"no entry point, .ocxx", Where::kBoth, {"x.ocxx"}, {{"x.ocxx", Fixture::kNoEntryPoints}},
     NotExportedOther("{dir}{sep}x.ocxx"), 4, {}},
    // Only a module's own exports count, not those of a library it links.
    {"entry points only in a linked library", Where::kBoth, {"a.ocx"},
     {{"a.ocx", Fixture::kLinksLibrary}, {kServerLibraryName, Fixture::kServerLibrary}},
     NotExportedServer("{dir}{sep}a.ocx"), 4, {}},
    // Windows' loader would look for "x.dll" instead.
    {"no entry point, dot only in the directory", Where::kNativeOnly, {"v1.ocx/x"},
     {{"v1.ocx/x", Fixture::kNoEntryPoints}}, NotExportedOther("v1.ocx/x"), 4, {}},

    // Several files: the first failure ends the run, later files untouched.
    {"two files", Where::kBoth, {"a.ocx", "b.ocx"}, {{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOneServer}},
     Registered("a", "{dir}{sep}a.ocx") + Registered("b", "{dir}{sep}b.ocx"), 0,
     {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")}},
    {"second refuses", Where::kBoth, {"a.ocx", "b.ocx"}, {{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kFailServer}},
     Registered("a", "{dir}{sep}a.ocx") + Refused("b", "{dir}{sep}b.ocx"), 5,
     {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")}},
    {"first refuses, second untouched", Where::kBoth, {"a.ocx", "b.ocx"},
     {{"a.ocx", Fixture::kFailServer}, {"b.ocx", Fixture::kOkServer}}, Refused("a", "{dir}{sep}a.ocx"), 5,
     {Called("{dir}{sep}a.ocx")}},
    {"missing file in the middle", Where::kBoth, {"a.ocx", "b.ocx", "c.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"c.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}b.ocx", kModNotFound), 3,
     {Called("{dir}{sep}a.ocx")}},
    {"no entry point in the middle", Where::kBoth, {"a.ocx", "b.ocx", "c.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kNoEntryPoints}, {"c.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + NotExportedServer("{dir}{sep}b.ocx"), 4,
     {Called("{dir}{sep}a.ocx")}},
    {"option after a file is a file", Where::kBoth, {"a.ocx", "-u"}, {{"a.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}-u", kModNotFound), 3,
     {Called("{dir}{sep}a.ocx")}},
    {"same file twice", Where::kBoth, {"a.ocx", "a.ocx"}, {{"a.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + Registered("a", "{dir}{sep}a.ocx"), 0,
     {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}a.ocx")}},

    // File paths and object names.
    {"relative directory kept", Where::kBoth, {"sub{sep}x.ocx"}, {{"sub/x.ocx", Fixture::kOkServer}},
     Registered("x", "sub{sep}x.ocx"), 0, {Called("{dir}{sep}sub{sep}x.ocx")}},
    {"absolute path kept", Where::kBoth, {"{dir}{sep}sub{sep}x.ocx"}, {{"sub/x.ocx", Fixture::kOkServer}},
     Registered("x", "{dir}{sep}sub{sep}x.ocx"), 0, {Called("{dir}{sep}sub{sep}x.ocx")}},
    {"no extension added", Where::kBoth, {"hal"}, {}, LoadFailed("{dir}{sep}hal", kModNotFound), 3, {}},
    // Windows' loader would look for "hal.dll" instead.
    {"file without extension", Where::kNativeOnly, {"hal"}, {{"hal", Fixture::kOkServer}},
     Registered("hal", "{dir}{sep}hal"), 0, {Called("{dir}{sep}hal")}},
    {"last extension only", Where::kBoth, {"a.b.ocx"}, {{"a.b.ocx", Fixture::kOkServer}},
     Registered("a.b", "{dir}{sep}a.b.ocx"), 0, {Called("{dir}{sep}a.b.ocx")}},
    {"drive without directory dropped", Where::kWindowsOnly, {"D:a.ocx"}, {{"a.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx"), 0, {Called("{dir}{sep}a.ocx")}},
    {"percent signs written as they are", Where::kBoth, {"p%s%d.ocx"}, {{"p%s%d.ocx", Fixture::kOkServer}},
     Registered("p%s%d", "{dir}{sep}p%s%d.ocx"), 0, {Called("{dir}{sep}p%s%d.ocx")}},

    // Output to a file holds the same bytes as output to a pipe.
    {"to a file: refused second", Where::kBoth, {"a.ocx", "b.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kFailServer}},
     Registered("a", "{dir}{sep}a.ocx") + Refused("b", "{dir}{sep}b.ocx"), 5,
     {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")}, Stdout::kFile},
    {"to a file: usage error", Where::kBoth, {"-x"}, {}, BadFlag("-x"), 1, {}, Stdout::kFile},
    {"to a file: load failure", Where::kBoth, {"none.ocx"}, {}, LoadFailed("{dir}{sep}none.ocx", kModNotFound), 3,
     {}, Stdout::kFile},

    // A current directory that does not fit 255 characters is left out of
    // the path; the loader then finds the bare name in the current directory.
    {"current directory of 255", Where::kNativeOnly, {"a.ocx"}, {{"a.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx"), 0, {Called("{dir}{sep}a.ocx")}, Stdout::kPipe, Check::kExact, 255},
    {"current directory of 256", Where::kNativeOnly, {"a.ocx"}, {{"a.ocx", Fixture::kOkServer}},
     Registered("a", "a.ocx"), 0, {Called("{dir}{sep}a.ocx")}, Stdout::kPipe, Check::kExact, 256},
    {"current directory of 400, missing file", Where::kNativeOnly, {"none.ocx"}, {},
     LoadFailed("none.ocx", kModNotFound), 3, {}, Stdout::kPipe, Check::kExact, 400},
};

// Names a row in test reports.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// ---------------------------------------------------------------- the fixture

class TavrinRun : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        root_ = MakeTempDir("tavrin-e2e");
        ASSERT_FALSE(root_.empty());
        work_ = root_ / "work";
        fs::create_directory(work_);
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Nests directories under the work directory until the full path has
    // exactly length characters; each name stays within the file system's
    // limit.
    void DeepenWork(size_t length)
    {
        const size_t kNameLimit = 200;
        fs::path dir = work_;
        size_t have = dir.string().size();
        ASSERT_LT(have + 2, length);
        while (have < length) {
            size_t name = std::min(kNameLimit, length - have - 1);
            if (length - have - 1 - name == 1)  // leave no room too small for "/" and a name
                --name;
            dir /= std::string(name, 'd');
            have = dir.string().size();
        }
        fs::create_directories(dir);
        ASSERT_EQ(length, dir.string().size());
        work_ = dir;
    }

    void Place(const PlacedFile& file) { PlaceFixture(work_ / file.name, file.kind); }

    std::string Expand(const std::string& text) const
    {
        std::string out = ReplaceAll(text, "{usage}", kUsageFormat);
        out = ReplaceAll(out, "{contact}", g_config.contact);
        out = ReplaceAll(out, "{dir}", ToolPath(work_.string()));
        return ReplaceAll(out, "{sep}", IsWindows() ? "\\" : "/");
    }

    fs::path RegistryStore() const { return root_ / "registry.db"; }
    fs::path FixtureLog() const { return root_ / "fixture.log"; }

    ProcessResult RunTool(const std::vector<std::string>& args, const fs::path* stdoutFile)
    {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        if (IsWindows()) {
            argv = {"wine", g_config.tool};
            env = WineEnvironment({"TAVRIN_FIXTURE_LOG=" + ToolPath(FixtureLog().string())});
        } else {
            argv = {g_config.tool};
            env = EnvironmentWith({"TAVRIN_FIXTURE_LOG=" + FixtureLog().string(),
                                   "TAVRIN_REGISTRY=" + RegistryStore().string()});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, env, work_, stdoutFile);
    }

    fs::path root_;  // everything of the case; removed by TearDown
    fs::path work_;  // the directory the tool runs in
};

// Natively the case's store is empty, so the listing is too. The registry of
// a Wine prefix is full of classes; there the lines are checked for shape.
void ExpectListing(const std::string& out)
{
    if (!IsWindows()) {
        EXPECT_EQ("", out);
        return;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty() || line.back() != '\r') << "line not ended by CR LF: " << line;
        line.pop_back();
        EXPECT_TRUE(IsListingLine(line)) << "not a ProgID: " << line;
    }
    EXPECT_TRUE(out.empty() || out.back() == '\n');
}

TEST_P(TavrinRun, OutputAndExitCode)
{
    const Case& c = GetParam();
    if (!RunsHere(c.where))
        GTEST_SKIP() << "not on this platform";

    if (c.cwdLength > 0) {
        ASSERT_NO_FATAL_FAILURE(DeepenWork(c.cwdLength));
    }
    for (const PlacedFile& file : c.files)
        Place(file);

    std::vector<std::string> args;
    std::string commandLine = "tavrin";
    for (const std::string& a : c.args) {
        args.push_back(Expand(a));
        commandLine += " " + args.back();
    }
    SCOPED_TRACE(std::string(c.name) + ": " + commandLine + (c.output == Stdout::kFile ? " >file" : ""));

    fs::path outFile = root_ / "stdout.txt";
    ProcessResult r = RunTool(args, c.output == Stdout::kFile ? &outFile : nullptr);
    ASSERT_TRUE(r.started);
    std::string out = c.output == Stdout::kFile ? ReadFile(outFile) : r.out;
    if (c.output == Stdout::kFile) {
        EXPECT_EQ("", r.out);
    }

    if (c.check == Check::kListing)
        ExpectListing(out);
    else
        EXPECT_EQ(ToolNewlines(Expand(c.expectedOut)), out);
    EXPECT_EQ(c.expectedCode, r.exitCode);
    if (!IsWindows()) {
        EXPECT_EQ("", r.err);
    }

    std::string log;
    for (const std::string& line : c.log)
        log += Expand(line) + "\n";
    EXPECT_EQ(log, ReadFile(FixtureLog())) << "calls into the fixture modules";
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return RowTestName(info.index, info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, TavrinRun, ::testing::ValuesIn(kCases), CaseName);

} // namespace

namespace {

// No argument makes OLE fail to start. On Windows a copy of the tool finds
// a failing ole32.dll beside itself, preferred for that copy alone through
// Wine's per-application DLL override. The native layer's OLE start has
// nothing that can fail.
TEST(OleStart, FailureEndsTheRunWithCode2)
{
    if (!IsWindows())
        GTEST_SKIP() << "OLE start cannot fail in the native layer";
    const fs::path dir = MakeTempDir("tavrin-ole");
    ASSERT_FALSE(dir.empty());
    struct Cleanup {
        fs::path dir;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    const std::string copyName = "tavrin-failing-ole.exe";
    fs::copy_file(g_config.tool, dir / copyName);
    fs::copy_file(fs::path(g_config.fixtureDir) / "failing-ole" / "ole32.dll", dir / "ole32.dll");
    PlaceFixture(dir / "okserver.ocx", Fixture::kOkServer);

    const std::string key = "HKCU\\Software\\Wine\\AppDefaults\\" + copyName + "\\DllOverrides";
    ProcessResult reg =
        RunProcess({"wine", "reg", "add", key, "/v", "ole32", "/d", "native", "/f"}, WineEnvironment(), dir);
    ASSERT_EQ(0, reg.exitCode) << reg.err;

    const fs::path log = dir / "calls.log";
    ProcessResult r = RunProcess({"wine", ToolPath((dir / copyName).string()), "okserver.ocx"},
                                 WineEnvironment({"TAVRIN_FIXTURE_LOG=" + ToolPath(log.string())}), dir);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(ToolNewlines("OleInitialize() failed.\n"), r.out);
    EXPECT_EQ(2, r.exitCode);
    EXPECT_FALSE(fs::exists(log)) << "a server was called although OLE did not start";
}

} // namespace
