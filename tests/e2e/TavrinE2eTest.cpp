/*
 * End-to-end tests of the command line and the registration run: the built
 * tool run as a process, its standard output compared byte for byte and its
 * exit code checked, in a fresh directory per case, in both modes of
 * E2eHarness.h.
 *
 * Expected texts are templates: "{dir}" is the directory the tool runs in,
 * as the tool sees it, "{sep}" the platform's path separator, "{usage}"
 * the usage text, "{tooldir}" the directory of the tool's copy when a case
 * places files beside it, and "{bits}", "{obits}" and "{obuild}" those of
 * FillBits. The fixture modules append "<entry point> <module path>"
 * to a log for every call, which tells which files were called, and that a
 * file after a failing one was not.
 */
#include "E2eCase.h"
#include "E2eMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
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

std::string BadFlag(const std::string& flag)
{
    return "Unrecognized flag: " + flag + "{usage}";
}

const std::string kNoFile = "No OCX name specified.{usage}";

// Standard error's advice when no build of the module's bitness is here.
const char kOtherBitsModule[] = "{dir}{sep}b.ocx is a {obits}-bit module; run the {obits}-bit build, {obuild}, for it.\n";

// Path parts of 255 characters fit the tool's arrays; one more does not.
const std::string kPart255(255, 'n');
const std::string kPart256(256, 'n');
// With "{sep}sub{sep}" a directory part of 258 characters: cut to 255 it
// would name "<pad>{sep}s", where the case places another module.
const std::string kPad253(253, 'd');
const std::string kPad250(250, 'd');

// ---------------------------------------------------------------- the table

// Check::kListing: the output of -l over a registry that no case seeded,
// whose content natively is nothing and under Wine is the prefix's own
// classes.
struct Case : Row {
    size_t cwdLength;  // > 0: run in a directory whose full path, as the tool sees it, has this length

    Case(const char* name, Where where, std::vector<std::string> args, std::vector<PlacedFile> files,
         std::string expectedOut, int expectedCode, std::vector<std::string> log, Stdout output = Stdout::kPipe,
         Check check = Check::kExact, size_t cwdLength = 0, std::vector<PlacedFile> besideTool = {},
         std::vector<std::string> env = {}, std::string errContains = {})
        : Row{name, where, std::move(args), std::move(files), std::move(expectedOut), expectedCode, std::move(log),
              check, std::move(env), std::move(besideTool), std::move(errContains), output},
          cwdLength(cwdLength)
    {
    }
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
    // The bare name is then a file of the current directory only: a module
    // of that name beside the tool, or on the library path, never stands
    // in for it.
    {"bare name: the current directory's module, not the tool's", Where::kBoth, {"a.ocx"},
     {{"a.ocx", Fixture::kOkServer}}, Registered("a", "a.ocx"), 0, {Called("{dir}{sep}a.ocx")}, Stdout::kPipe,
     Check::kExact, 256, {{"a.ocx", Fixture::kOkServer}}},
    {"bare name: nothing in the current directory", Where::kWindowsOnly, {"a.ocx"}, {},
     LoadFailed("a.ocx", kModNotFound), 3, {}, Stdout::kPipe, Check::kExact, 256,
     {{"a.ocx", Fixture::kOkServer}}},
    {"bare name: never from the library path", Where::kNativeOnly, {"a.ocx"}, {},
     LoadFailed("a.ocx", kModNotFound), 3, {}, Stdout::kPipe, Check::kExact, 256,
     {{"a.ocx", Fixture::kOkServer}}, {"LD_LIBRARY_PATH={tooldir}"}},

    // A part too long for its array is refused whole, before any lookup:
    // cut, it would name another file.
    {"directory part of 258 refused", Where::kBoth, {kPad253 + "{sep}sub{sep}x.ocx"},
     {{kPad253 + "/sub/x.ocx", Fixture::kOkServer}, {kPad253 + "/s/x.ocx", Fixture::kOkServer}},
     LoadFailed(kPad253 + "{sep}sub{sep}x.ocx", kNameTooLong), 3, {}},
    {"directory part of 255 fits", Where::kNativeOnly, {kPad250 + "{sep}sub{sep}x.ocx"},
     {{kPad250 + "/sub/x.ocx", Fixture::kOkServer}}, Registered("x", kPad250 + "{sep}sub{sep}x.ocx"), 0,
     {Called("{dir}{sep}" + kPad250 + "{sep}sub{sep}x.ocx")}},
    {"name part of 256 refused", Where::kBoth, {"a.ocx", kPart256 + ".ocx"}, {{"a.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + LoadFailed(kPart256 + ".ocx", kNameTooLong), 3,
     {Called("{dir}{sep}a.ocx")}},
    {"name part of 255 fits", Where::kNativeOnly, {kPart255}, {},
     LoadFailed("{dir}{sep}" + kPart255, kModNotFound), 3, {}},
    {"extension part of 256 refused", Where::kBoth, {"a." + kPart255}, {},
     LoadFailed("a." + kPart255, kNameTooLong), 3, {}},
    {"extension part of 255 fits", Where::kNativeOnly, {"a." + kPart255.substr(1)}, {},
     LoadFailed("{dir}{sep}a." + kPart255.substr(1), kModNotFound), 3, {}},
    {"-u with a part too long is not looked up", Where::kBoth, {"-u", kPart256 + ".ocx"}, {},
     LoadFailed(kPart256 + ".ocx", kNameTooLong), 3, {}},

    // Windows hands the tool a look-alike for a character its code page
    // cannot hold (a Greek capital omega as "O"). The look-alike's file is
    // never called.
    {"name outside the code page", Where::kWindowsOnly, {"a.ocx", "\xCE\xA9mega.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"Omega.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}?mega.ocx", kInvalidName), 3,
     {Called("{dir}{sep}a.ocx")}},
    {"-u with a name outside the code page", Where::kWindowsOnly, {"-u", "\xCE\xA9mega.ocx"},
     {{"Omega.ocx", Fixture::kOkServer}}, LoadFailed("{dir}{sep}?mega.ocx", kInvalidName), 3, {}},
    // Natively the bytes are the name.
    {"name outside the code page, natively", Where::kNativeOnly, {"\xCE\xA9mega.ocx"},
     {{"\xCE\xA9mega.ocx", Fixture::kOkServer}, {"Omega.ocx", Fixture::kOkServer}},
     Registered("\xCE\xA9mega", "{dir}{sep}\xCE\xA9mega.ocx"), 0, {Called("{dir}{sep}\xCE\xA9mega.ocx")}},

    // Every message is out before the next server runs: one that crashes
    // keeps the blocks before it, and one that prints comes in its place.
    {"crash after a good server, to a file", Where::kNativeOnly, {"a.ocx", "crash.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"crash.ocx", Fixture::kCrashServer}}, Registered("a", "{dir}{sep}a.ocx"),
     128 + 11, {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}crash.ocx")}, Stdout::kFile},
    // Wine passes on the low byte of the access violation's code.
    {"crash after a good server, to a file, Windows", Where::kWindowsOnly, {"a.ocx", "crash.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"crash.ocx", Fixture::kCrashServer}}, Registered("a", "{dir}{sep}a.ocx"),
     5, {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}crash.ocx")}, Stdout::kFile},
    {"server that prints, in order", Where::kBoth, {"a.ocx", "p.ocx", "b.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"p.ocx", Fixture::kPrintServer}, {"b.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + kFixtureGreeting + Registered("p", "{dir}{sep}p.ocx") +
         Registered("b", "{dir}{sep}b.ocx"),
     0, {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}p.ocx"), Called("{dir}{sep}b.ocx")}},
    {"server that prints, in order, to a file", Where::kBoth, {"a.ocx", "p.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"p.ocx", Fixture::kPrintServer}},
     Registered("a", "{dir}{sep}a.ocx") + kFixtureGreeting + Registered("p", "{dir}{sep}p.ocx"), 0,
     {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}p.ocx")}, Stdout::kFile},

    // A module of the other bitness. Without that bitness's build beside
    // the tool, the load fails as the loader has it, and standard error
    // says which build to run.
    {"other bitness without its build", Where::kWindowsOnly, {"a.ocx", "b.ocx", "c.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOtherOkServer}, {"c.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}b.ocx", kBadExeFormat), 3,
     {Called("{dir}{sep}a.ocx")}, Stdout::kPipe, Check::kExact, 0, {}, {}, kOtherBitsModule},
    // The 64-bit tool hands it to tavrin32.exe, whose output is its own.
    {"other bitness handed to its build", Where::kWindows64Only, {"a.ocx", "b.ocx", "c.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOtherOkServer}, {"c.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + Registered("b", "{dir}{sep}b.ocx") + Registered("c", "{dir}{sep}c.ocx"),
     0, {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx"), Called("{dir}{sep}c.ocx")}, Stdout::kPipe,
     Check::kExact, 0, {{"tavrin32.exe", Fixture::kOtherBuild}}},
    {"other bitness handed over, to a file", Where::kWindows64Only, {"a.ocx", "b.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOtherOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + Registered("b", "{dir}{sep}b.ocx"), 0,
     {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")}, Stdout::kFile, Check::kExact, 0,
     {{"tavrin32.exe", Fixture::kOtherBuild}}},
    // Its failure ends the run with its code; the next file is untouched.
    {"other bitness fails in its build", Where::kWindows64Only, {"a.ocx", "b.ocx", "c.ocx"},
     {{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOtherFailServer}, {"c.ocx", Fixture::kOkServer}},
     Registered("a", "{dir}{sep}a.ocx") + Refused("b", "{dir}{sep}b.ocx"), 5,
     {Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")}, Stdout::kPipe, Check::kExact, 0,
     {{"tavrin32.exe", Fixture::kOtherBuild}}},
    // Only the header tells: a damaged file is no module of either.
    {"text file with its build beside", Where::kWindows64Only, {"b.ocx"}, {{"b.ocx", Fixture::kTextFile}},
     LoadFailed("{dir}{sep}b.ocx", kBadExeFormat), 3, {}, Stdout::kPipe, Check::kExact, 0,
     {{"tavrin32.exe", Fixture::kOtherBuild}}},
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
        dir_ = MakeCaseDir("tavrin-e2e");
        ASSERT_FALSE(dir_.root.empty());
    }

    void TearDown() override { RemoveCaseDir(dir_); }

    // Nests directories under the work directory until the full path, as
    // the tool sees it, has exactly length characters; each name stays
    // within the file system's limit.
    void DeepenWork(size_t length)
    {
        length -= ToolPath(dir_.work.string()).size() - dir_.work.string().size();
        const size_t kNameLimit = 200;
        fs::path dir = dir_.work;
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
        dir_.work = dir;
    }

    std::string Expand(const std::string& text) const
    {
        std::string out = ReplaceAll(text, "{usage}", kUsageFormat);
        out = ReplaceAll(out, "{contact}", g_config.contact);
        out = ReplaceAll(out, "{tooldir}", dir_.ToolDir().string());
        out = FillBits(out);
        out = ReplaceAll(out, "{dir}", ToolPath(dir_.work.string()));
        return ReplaceAll(out, "{sep}", IsWindows() ? "\\" : "/");
    }

    CaseDir dir_;
};

TEST_P(TavrinRun, OutputAndExitCode)
{
    const Case& c = GetParam();
    if (!RunsHere(c.where))
        GTEST_SKIP() << "not on this platform";

    if (c.cwdLength > 0) {
        ASSERT_NO_FATAL_FAILURE(DeepenWork(c.cwdLength));
    }
    for (const PlacedFile& file : c.files)
        PlaceFixture(dir_.work / file.name, file.kind);
    const std::string tool = PlaceTool(dir_, c.besideTool);

    std::vector<std::string> args, env, log;
    for (const std::string& e : c.env)
        env.push_back(Expand(e));
    std::string commandLine = "tavrin";
    for (const std::string& a : c.args) {
        args.push_back(Expand(a));
        commandLine += " " + args.back();
    }
    for (const std::string& line : c.log)
        log.push_back(Expand(line));
    SCOPED_TRACE(std::string(c.name) + ": " + commandLine + (c.output == Stdout::kFile ? " >file" : ""));

    ProcessResult r = RunTool(dir_, tool, args, env, c.output);
    ASSERT_TRUE(r.started);
    E2E_EXPECT_RUN(dir_, c.output, r,
                   (Expected{Expand(c.expectedOut), c.expectedCode, Expand(c.errContains), LogText(log), c.check}));
}

INSTANTIATE_TEST_SUITE_P(Cases, TavrinRun, ::testing::ValuesIn(kCases), RowName<Case>);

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
    const ScopedCaseDir scoped("tavrin-ole");
    const CaseDir& dir = scoped.dir;
    ASSERT_FALSE(dir.root.empty());

    const std::string copyName = "tavrin-failing-ole.exe";
    const fs::path copy = dir.work / copyName;
    fs::copy_file(g_config.tool, copy);
    fs::copy_file(fs::path(g_config.fixtureDir) / "failing-ole" / "ole32.dll", dir.work / "ole32.dll");
    PlaceFixture(dir.work / "okserver.ocx", Fixture::kOkServer);

    const std::string key = "HKCU\\Software\\Wine\\AppDefaults\\" + copyName + "\\DllOverrides";
    ProcessResult reg =
        RunProcess({"wine", "reg", "add", key, "/v", "ole32", "/d", "native", "/f"}, WineEnvironment(), dir.work);
    ASSERT_EQ(0, reg.exitCode) << reg.err;

    ProcessResult r = RunTool(dir, ToolPath(copy.string()), {"okserver.ocx"});
    ASSERT_TRUE(r.started);
    E2E_EXPECT_RUN(dir, Stdout::kPipe, r, (Expected{"OleInitialize() failed.\n", 2}));
    const fs::path log = dir.Log();
    EXPECT_FALSE(fs::exists(log)) << "a server was called although OLE did not start";
}

} // namespace
