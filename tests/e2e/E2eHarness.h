/*
 * What the end-to-end test files share: the run's configuration, running a
 * program as a process, the Wine environment, and the fixture modules.
 *
 * Two modes:
 *
 *   --mode=native   the native tool and fixture modules; every case gets its
 *                   own registry store through TAVRIN_REGISTRY, and standard
 *                   error must stay empty.
 *   --mode=windows  tavrin.exe and the fixture DLLs of a Windows build, run
 *                   under Wine. Paths reach the program as Wine's Z: drive
 *                   sees them, and text-mode output turns every "\n" into
 *                   "\r\n". The prefix is WINEPREFIX, which
 *                   scripts/wine-prefix sets, having made it.
 *
 * Other arguments: --tool=<path of the tool>, --fixtures=<directory of the
 * fixture modules>, --sample=<the example server module>, --contact=<the
 * address the usage text prints>, --version=<the tool's version, as
 * major.minor>. In windows mode also --bits=32|64, the
 * tool's bitness, whose registry view every seed is written in, and
 * optionally --other-tool=<the other bitness's tavrin.exe> and
 * --other-fixtures=<its fixture modules>, for the cases that mix the two.
 * In native mode also --store-tool=<tavrin-store>, through which every seed
 * goes into the case's store.
 */
#ifndef TAVRIN_E2E_HARNESS_H
#define TAVRIN_E2E_HARNESS_H

#include "support/TestFiles.h"
#include "support/TestProcess.h"
#include "support/TestWine.h"

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- run setup

enum class Mode { kNative, kWindows };

struct RunConfig {
    Mode mode = Mode::kNative;
    std::string tool;        // the tool's own file
    std::string fixtureDir;  // where the fixture modules were built
    std::string sample;      // the example server module
    std::string contact;     // the address after "Email: " in the usage text
    std::string version;     // the tool's version: "1.2"
    std::string winePrefix;  // windows mode only
    std::string storeTool;   // native mode: tavrin-store, which seeds the stores
    int bits = 0;                 // windows mode: 32 or 64
    std::string otherTool;        // windows mode: the other bitness's tool, or empty
    std::string otherFixtureDir;  // windows mode: its fixture modules, or empty
};

extern RunConfig g_config;

bool IsWindows();

// Which platforms a case runs on. kWindows64Only: the 64-bit Windows
// build, the one that can hand a file to the 32-bit build beside it.
enum class Where { kBoth, kNativeOnly, kWindowsOnly, kWindows64Only };

bool RunsHere(Where where);

// The Windows program sees a Unix path on Wine's default Z: drive.
std::string ToolPath(const std::string& unixPath);

// Text-mode standard output of the Windows build ends its lines in "\r\n".
std::string ToolNewlines(const std::string& text);

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

using testsupport::ReadBytes;
using testsupport::WriteBytes;

// A fresh directory under the system's temporary directory, by its path
// without symlinks (the way getcwd reports it); empty on failure.
fs::path MakeTempDir(const char* stem);

// ---------------------------------------------------------------- processes

using testsupport::EnvironmentWith;
using testsupport::kUnprivilegedId;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::User;

// Wine and its helper programs, in the run's prefix, plus extra.
std::vector<std::string> WineEnvironment(const std::vector<std::string>& extra = {});

// Natively: brings regText, a registry editor file, into the store at
// store through tavrin-store import, as a user would; the file is written
// beside the store first. Returns what went wrong, empty on success.
std::string SeedStore(const fs::path& store, const std::string& regText);

// Which registry view a seed is written in: the tool's own, or the other
// bitness's.
enum class View { kTool, kOther };

// The command that imports the registry file into view under Wine. Wine's
// "regedit" is its 32-bit one even in a 64-bit prefix; reg.exe names the
// view outright.
std::vector<std::string> RegImportCommand(const fs::path& file, View view);

// Texts about the two bitnesses in a template: "{bits}" and "{obits}" are
// the tool's and the other bitness's, "{machine}" and "{omachine}" their
// machines in words (x86, x64), "{obuild}" the file name of the other
// bitness's build.
std::string FillBits(std::string text);

// ---------------------------------------------------------------- fixtures

// kLinksLibrary has no entry points of its own but links kServerLibrary,
// which has both and must lie beside it under kServerLibraryName. kFifo is
// a named pipe and kLinkToOkServer a symbolic link to the built kOkServer,
// both for the native build only.
enum class Fixture {
    kOkServer, kOneServer, kFailServer, kNoEntryPoints, kTextFile, kLinksLibrary, kServerLibrary, kFifo,
    kLinkToOkServer,
    kCrashServer,      // dies in its entry point, after logging the call
    kPrintServer,      // writes kFixtureGreeting to standard output, then succeeds
    kDeniedServer,     // returns E_ACCESSDENIED
    kTypeLibServer,    // returns TYPE_E_REGISTRYACCESS
    kClassServer,      // returns SELFREG_E_CLASS
    kNoResourceServer, // returns 0x80070715, a registration resource not found
    kMadeUpCodeServer, // returns 0x8004beef, a code no one defined
    kOverflowServer,   // overflows its stack
    kThrowServer,      // throws a C++ exception that nothing catches
    kRaiseServer,      // windows mode: raises what a Microsoft C++ compiler's throw raises
    kAbortServer,      // calls abort()
    kOtherOkServer,    // windows mode: kOkServer of the other bitness
    kOtherFailServer,  // windows mode: kFailServer of the other bitness
    kOtherBuild,       // windows mode: the other bitness's tool
    // A chain of dependencies: kNeedsDep needs kDepMiddle (bdep.dll), which
    // needs kDepLeaf (cdep.dll); each is looked for beside the server.
    kNeedsDep, kDepMiddle, kDepLeaf,
    kNeedsExtra,     // needs bdep.dll's FixtureExtra, which kDepMiddle lacks
    kOtherDepMiddle, // windows mode: kDepMiddle of the other bitness
    kDecorated,      // exports its entry points only under decorated names
    kClassOnly,      // exports DllGetClassObject and DllCanUnloadNow only
    kDelayed,        // windows mode: needs cdep.dll, and delay-loads late.dll
    // Made from bytes: a PE signature with its header cut short; kOkServer
    // cut short inside its import table; an ELF header cut short; the
    // header of a 32-bit ELF shared object.
    kDamagedPe, kCutImports, kDamagedElf, kElf32,
};

// The names the dependency fixtures are looked for by.
extern const char kDepMiddleName[];
extern const char kDepLeafName[];

// What kPrintServer writes, "\n" as the C library writes it.
extern const char kFixtureGreeting[];

extern const char kServerLibraryName[];

struct PlacedFile {
    std::string name;  // relative to the directory the tool runs in, "/"-separated
    Fixture kind;
};

// Copies the fixture of kind to target, making its directories. What goes
// wrong is reported at the caller's file and line.
void PlaceFixture_(const char* file, int line, const fs::path& target, Fixture kind);
#define PlaceFixture(...) PlaceFixture_(__FILE__, __LINE__, __VA_ARGS__)

// A line of a listing is a name of one dot that does not begin with it.
bool IsListingLine(const std::string& line);

// A parameterised test's name for a table row: its index, then its name
// with everything but letters and digits turned into "_".
std::string RowTestName(size_t index, const char* name);

} // namespace e2e

#endif // TAVRIN_E2E_HARNESS_H
