/*
 * The shared part of the end-to-end tests, and their main: see
 * E2eHarness.h for the modes and arguments.
 */
#include "E2eHarness.h"

#include "../fixtures/FixtureGreeting.h"
#include "support/TestArgs.h"
#include "support/TestBytes.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


namespace e2e {

// main fills this after InitGoogleTest and before RUN_ALL_TESTS. Listing the tests returns
// earlier, so tables of cases must not depend on its values; texts that do are filled in when a
// test runs.
RunConfig g_config;

bool IsWindows()
{
    return g_config.mode == Mode::kWindows;
}

bool RunsHere(Where where)
{
    // Has to be tested first: the expression below would take this value for a native one, as it
    // is neither kBoth nor kWindowsOnly.
    if (where == Where::kWindows64Only)
        return IsWindows() && g_config.bits == 64;
    // For values other than kBoth the two sides must agree: kWindowsOnly needs Windows mode, and
    // what remains needs native mode.
    return where == Where::kBoth || (where == Where::kWindowsOnly) == IsWindows();
}

std::string ToolPath(const std::string& unixPath)
{
    return IsWindows() ? testsupport::WinePath(unixPath) : unixPath;
}

std::string ToolNewlines(const std::string& text)
{
    return IsWindows() ? testsupport::WithCrLf(text) : text;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so replacing "a" with "aa" ends. from must not
    // be empty, since an empty text is found again at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

fs::path MakeTempDir(const char* stem)
{
    fs::path dir = testsupport::MakeTempDir(stem);
    // canonical makes the path absolute and resolves symbolic links in it. It throws for a path
    // that does not exist, so the empty path that signals failure is passed on untouched.
    return dir.empty() ? dir : fs::canonical(dir);
}

// ---------------------------------------------------------------- processes

std::vector<std::string> WineEnvironment(const std::vector<std::string>& extra)
{
    return testsupport::WineEnvironment(g_config.winePrefix, extra);
}

std::string SeedStore(const fs::path& store, const std::string& regText)
{
    // Lies next to the store under a longer name, such as registry.db.seed.reg, so it cannot
    // replace the store.
    fs::path file = store.string() + ".seed.reg";
    WriteBytes(file, regText);
    ProcessResult r = RunProcess({g_config.storeTool, "import", file.string()},
                                 EnvironmentWith({"TAVRIN_REGISTRY=" + store.string()}), store.parent_path());
    std::error_code ignored;
    // Removed before the result is judged, so the failure returns below leave no seed file behind
    // either.
    fs::remove(file, ignored);
    if (!r.started)
        return "tavrin-store did not start";
    if (r.exitCode != 0 || !r.err.empty())
        return "tavrin-store import failed with exit code " + std::to_string(r.exitCode) + ": " + r.err;
    return std::string();
}

std::vector<std::string> RegImportCommand(const fs::path& file, View view)
{
    // 96 is 32 + 64, so subtracting one bitness gives the other: 96 - 32 = 64 and 96 - 64 = 32.
    int bits = view == View::kTool ? g_config.bits : 96 - g_config.bits;
    return {"wine", "reg", "import", ToolPath(file.string()), "/reg:" + std::to_string(bits)};
}

std::string FillBits(std::string text)
{
    // In a 32-bit run "{bits} {obits} {omachine} {obuild}" becomes "32 64 x64 tavrin.exe". The
    // names include their braces, so "{bits}" is not found within "{obits}".
    int other = 96 - g_config.bits;
    text = ReplaceAll(text, "{obits}", std::to_string(other));
    text = ReplaceAll(text, "{bits}", std::to_string(g_config.bits));
    text = ReplaceAll(text, "{omachine}", other == 32 ? "x86" : "x64");
    text = ReplaceAll(text, "{machine}", g_config.bits == 32 ? "x86" : "x64");
    return ReplaceAll(text, "{obuild}", other == 32 ? "tavrin32.exe" : "tavrin.exe");
}

// ---------------------------------------------------------------- fixtures

namespace {

struct FixtureSource {
    Fixture kind;
    const char* builtName;  // file in the fixture directory; null for text
};

// PlaceFixture_ must deal with the kinds that have a null name before it searches this table,
// because the name is appended to a path. A kind may have one row only: a second copy to the same
// target would throw.
const FixtureSource kFixtureSources[] = {
    {Fixture::kOkServer, "okserver.dll"},         // entry points return S_OK
    {Fixture::kOneServer, "oneserver.dll"},       // return 1, still success
    {Fixture::kFailServer, "failserver.dll"},     // return E_FAIL
    {Fixture::kNoEntryPoints, "noexport.dll"},    // exports DllCanUnloadNow only
    {Fixture::kTextFile, nullptr},
    {Fixture::kLinksLibrary, "linksserver.dll"},  // DllCanUnloadNow only; links serverlib.dll
    {Fixture::kServerLibrary, kServerLibraryName},
    {Fixture::kFifo, nullptr},
    {Fixture::kLinkToOkServer, nullptr},
    {Fixture::kCrashServer, "crashserver.dll"},
    {Fixture::kPrintServer, "printserver.dll"},
    {Fixture::kDeniedServer, "deniedserver.dll"},
    {Fixture::kTypeLibServer, "typelibserver.dll"},
    {Fixture::kClassServer, "classserver.dll"},
    {Fixture::kNoResourceServer, "noresserver.dll"},
    {Fixture::kMadeUpCodeServer, "madeupserver.dll"},
    {Fixture::kOverflowServer, "overflowserver.dll"},
    {Fixture::kThrowServer, "throwserver.dll"},
    {Fixture::kRaiseServer, "raiseserver.dll"},
    {Fixture::kAbortServer, "abortserver.dll"},
    {Fixture::kNeedsDep, "needsdep.dll"},
    {Fixture::kDepMiddle, "bdep.dll"},
    {Fixture::kDepLeaf, "cdep.dll"},
    {Fixture::kNeedsExtra, "needsextra.dll"},
    {Fixture::kDecorated, "decorated.dll"},
    {Fixture::kClassOnly, "classonly.dll"},
    {Fixture::kDelayed, "delayed.dll"},
};

// Fixtures of the other bitness's build.
const FixtureSource kOtherFixtureSources[] = {
    {Fixture::kOtherOkServer, "okserver.dll"},
    {Fixture::kOtherFailServer, "failserver.dll"},
    {Fixture::kOtherDepMiddle, "bdep.dll"},
};

// "MZ", the offset of the PE signature, the signature and the first bytes
// of the file header: the rest of the headers is missing.
const char kCutPeHeader[] = "MZ";
// The offset field at 0x3c is four bytes long, so 0x40 is the first byte after the DOS header.
const unsigned kCutPeOffset = 0x40;

// Where the import table of a PE image begins in the file, read from its
// headers; 0 when they do not say.
size_t ImportTableOffset(const std::string& image)
{
    // A read past the end gives 0 instead of touching memory outside the image. memcpy allows
    // unaligned offsets and takes the host's byte order, which must be little-endian to match the
    // file.
    auto u32 = [&](size_t at) -> uint32_t {
        uint32_t v = 0;
        if (at + 4 <= image.size())
            memcpy(&v, image.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) -> uint16_t {
        uint16_t v = 0;
        if (at + 2 <= image.size())
            memcpy(&v, image.data() + at, 2);
        return v;
    };
    const size_t pe = u32(0x3c);
    // The signature takes 4 bytes and the file header 20, so the optional header starts 24 bytes
    // on.
    const size_t optional = pe + 24;
    // 0x20b marks PE32+, whose wider fields push the data directories from offset 96 to 112.
    const size_t directories = optional + (u16(optional) == 0x20b ? 112 : 96);
    // Directory entries are 8 bytes long and the import table is the second one. Its address is
    // relative to the loaded image, not to the file.
    const uint32_t importRva = u32(directories + 8);
    // The field at pe + 20 holds the optional header's size, and the section table follows that
    // header directly.
    const size_t sections = optional + u16(pe + 20);
    for (size_t i = 0; i < u16(pe + 6); ++i) {
        const size_t at = sections + i * 40;
        const uint32_t address = u32(at + 12), rawSize = u32(at + 16), rawOffset = u32(at + 20);
        // Finds the section that holds the address and moves it to the section's place in the
        // file: address 0x2010 in a section loaded at 0x2000 and stored at 0x600 gives 0x610.
        // Comparing with the start first keeps the unsigned subtraction from wrapping.
        if (importRva >= address && importRva - address < rawSize)
            return rawOffset + (importRva - address);
    }
    return 0;
}

// The 52 bytes of a 32-bit little-endian ELF header of a shared object for x86.
std::string Elf32Header()
{
    // The fields not set below stay zero, so the header names no program or section headers. The
    // two-byte and four-byte values set are small enough that their low byte suffices in
    // little-endian order.
    std::string header(52, '\0');
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x escape.
    memcpy(&header[0], "\x7f" "ELF", 4);
    header[4] = 1;    // ELFCLASS32
    header[5] = 1;    // little-endian
    header[6] = 1;    // version
    header[16] = 3;   // ET_DYN
    header[18] = 3;   // EM_386
    header[20] = 1;   // version
    header[40] = 52;  // e_ehsize
    return header;
}

const char kNotAModule[] = "This file is text, not a loadable module.\n";

} // namespace

const char kServerLibraryName[] = "serverlib.dll";
const char kDepMiddleName[] = "bdep.dll";
const char kDepLeafName[] = "cdep.dll";
const char kFixtureGreeting[] = TAVRIN_FIXTURE_GREETING;

// Kinds that are generated, linked or taken from another tool have a branch of their own and
// return. The rest are copied by the table searches at the end, so a new kind needs either a
// branch or a row. What goes wrong in a branch's own checks is reported at the caller's file and
// line, while filesystem errors throw.
void PlaceFixture_(const char* file, int line, const fs::path& target, Fixture kind)
{
    fs::create_directories(target.parent_path());
    if (kind == Fixture::kTextFile) {
        WriteBytes(target, kNotAModule);
        return;
    }
    if (kind == Fixture::kDamagedPe) {
        std::string bytes(kCutPeOffset, '\0');
        memcpy(&bytes[0], kCutPeHeader, 2);
        memcpy(&bytes[0x3c], &kCutPeOffset, sizeof kCutPeOffset);
        // The length is given because the text holds NUL bytes, at which a plain literal would
        // end. The file comes to 64 + 6 = 70 bytes and stops after the machine field.
        WriteBytes(target, bytes + std::string("PE\0\0\x4c\x01", 6));
        return;
    }
    if (kind == Fixture::kCutImports) {
        const std::string image = ReadBytes(fs::path(g_config.fixtureDir) / "okserver.dll");
        const size_t imports = ImportTableOffset(image);
        if (imports == 0) {
            ADD_FAILURE_AT(file, line) << "okserver.dll has no import table to cut";
            return;
        }
        // An import descriptor is 20 bytes long, so the file ends in the middle of the first one
        // while its headers still point to it.
        WriteBytes(target, image.substr(0, imports + 10));
        return;
    }
    if (kind == Fixture::kDamagedElf) {
        // Seven bytes: the magic, the 64-bit class, little-endian data and the version. The file
        // ends before the identification bytes are complete.
        WriteBytes(target, std::string("\x7f" "ELF\x02\x01\x01", 7));
        return;
    }
    if (kind == Fixture::kElf32) {
        WriteBytes(target, Elf32Header());
        return;
    }
    if (kind == Fixture::kFifo) {
        if (mkfifo(target.c_str(), 0644) != 0)
            ADD_FAILURE_AT(file, line) << "cannot make the named pipe " << target << ": " << strerror(errno);
        return;
    }
    if (kind == Fixture::kLinkToOkServer) {
        // A relative target would be looked up from the link's own folder.
        fs::create_symlink(fs::absolute(fs::path(g_config.fixtureDir) / "okserver.dll"), target);
        return;
    }
    if (kind == Fixture::kOtherBuild) {
        // The option is not required at start-up, so its absence shows only in a case that needs
        // it.
        if (g_config.otherTool.empty()) {
            ADD_FAILURE_AT(file, line) << "no --other-tool given";
            return;
        }
        fs::copy_file(g_config.otherTool, target);
        return;
    }
    for (const FixtureSource& source : kFixtureSources)
        if (source.kind == kind)
            fs::copy_file(fs::path(g_config.fixtureDir) / source.builtName, target);
    for (const FixtureSource& source : kOtherFixtureSources) {
        if (source.kind != kind)
            continue;
        if (g_config.otherFixtureDir.empty()) {
            ADD_FAILURE_AT(file, line) << "no --other-fixtures given";
            return;
        }
        fs::copy_file(fs::path(g_config.otherFixtureDir) / source.builtName, target);
    }
}

bool IsListingLine(const std::string& line)
{
    // Accepts exactly one dot that is not the first character: "Lib.Class" passes, while "Lib",
    // ".Class" and "Lib.Class.1" do not.
    size_t dot = line.find('.');
    return !line.empty() && dot != std::string::npos && dot != 0 &&
           line.find('.', dot + 1) == std::string::npos;
}

std::string RowTestName(size_t index, const char* name)
{
    std::string text;
    for (const char* p = name; *p; ++p)
        text += isalnum((unsigned char)*p) ? *p : '_';
    return std::to_string(index) + "_" + text;
}

} // namespace e2e

int main(int argc, char** argv)
{
    using namespace e2e;
    using testsupport::TakeOption;
    ::testing::InitGoogleTest(&argc, argv);
    // The cases are the same in every mode: ctest lists them without the
    // options that running them needs.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    std::string mode = "native";
    std::string bits = "32";
    // InitGoogleTest has already removed its own flags from argv, so what is left must be one of
    // these options.
    for (int i = 1; i < argc; ++i) {
        // The chain stops at the first option that takes the argument; only an argument that none
        // takes gets to the error.
        if (!TakeOption(argv[i], "--mode", mode) && !TakeOption(argv[i], "--tool", g_config.tool) &&
            !TakeOption(argv[i], "--fixtures", g_config.fixtureDir) &&
            !TakeOption(argv[i], "--sample", g_config.sample) &&
            !TakeOption(argv[i], "--contact", g_config.contact) && !TakeOption(argv[i], "--bits", bits) &&
            !TakeOption(argv[i], "--version", g_config.version) &&
            !TakeOption(argv[i], "--store-tool", g_config.storeTool) &&
            !TakeOption(argv[i], "--other-tool", g_config.otherTool) &&
            !TakeOption(argv[i], "--other-fixtures", g_config.otherFixtureDir)) {
            fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    // --store-tool is required natively only, where SeedStore runs it.
    if ((mode != "native" && mode != "windows") || (bits != "32" && bits != "64") || g_config.tool.empty() ||
        g_config.fixtureDir.empty() || g_config.sample.empty() || g_config.version.empty() || (mode == "native" && g_config.storeTool.empty())) {
        fprintf(stderr,
                "usage: %s --mode=native|windows --tool=PATH --fixtures=DIR --sample=PATH --contact=TEXT"
                " --version=MAJOR.MINOR"
                " [--store-tool=PATH] [--bits=32|64 --other-tool=PATH --other-fixtures=DIR]\n",
                argv[0]);
        return 2;
    }
    g_config.bits = bits == "64" ? 64 : 32;
    // An empty path must stay empty, as PlaceFixture_ reads that as an option not given.
    if (!g_config.otherTool.empty())
        g_config.otherTool = fs::absolute(g_config.otherTool).string();
    if (!g_config.otherFixtureDir.empty())
        g_config.otherFixtureDir = fs::absolute(g_config.otherFixtureDir).string();
    g_config.mode = mode == "windows" ? Mode::kWindows : Mode::kNative;
    // The tool is started in a case's work directory, where a path relative to this program's
    // directory would no longer lead to it.
    g_config.tool = fs::absolute(g_config.tool).string();
    g_config.fixtureDir = fs::absolute(g_config.fixtureDir).string();
    g_config.sample = fs::absolute(g_config.sample).string();
    if (!g_config.storeTool.empty())
        g_config.storeTool = fs::absolute(g_config.storeTool).string();
    // IsWindows reads g_config.mode, so this must come after the mode is set above.
    if (IsWindows()) {
        // The prefix is scripts/wine-prefix's to decide, make and remove.
        const char* prefix = getenv("WINEPREFIX");
        if (prefix == nullptr || prefix[0] == '\0') {
            fprintf(stderr, "%s: windows mode needs WINEPREFIX; run it through scripts/wine-prefix run\n", argv[0]);
            return 2;
        }
        g_config.winePrefix = prefix;
    }
    return RUN_ALL_TESTS();
}
