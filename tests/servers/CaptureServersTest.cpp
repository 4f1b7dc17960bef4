/*
 * tavrin-capture of the release packages on Wine's own COM servers, in a
 * fresh prefix of one architecture (--arch=win32: the win32 package's
 * programs on the 32-bit servers; --arch=win64: the win64 package's on
 * the 64-bit servers, and on the 32-bit ones, which its capture hands to
 * tavrin-capture32.exe). For each server:
 *
 *   - a real registration: tavrin -u first (a fresh prefix has Wine's
 *     servers registered), then tavrin server.dll; what it added to
 *     HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER of the server's view
 *     (their exports before and after, as sets of keys and values) must
 *     all be in the capture, and everything captured must be in the
 *     registry after it;
 *   - the capture leaves the exports of HKEY_LOCAL_MACHINE and
 *     HKEY_CURRENT_USER as they were, byte for byte.
 *
 * Arguments: --arch=win32|win64 --win32-zip= --win64-zip= --cmake= (which
 * unpacks the zips). TAVRIN_REAL_SERVERS=all takes the long list.
 */
#include "support/TestArgs.h"
#include "support/TestBytes.h"
#include "support/TestFiles.h"
#include "support/TestPackages.h"
#include "support/TestRegEntries.h"
#include "support/TestWine.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;

struct Run {
    bool win64 = false;
    std::string prefix, cmake, win32Zip, win64Zip;
    fs::path root, work;
    std::string tool32, capture32;  // the win32 package's, or in win64 the win64 package's 32-bit twins
    std::string tool64, capture64;  // win64 only
} g_run;

// The servers of every run, and the rest of the long list, which the
// tool's own suite of real servers takes too.
const char* const kServers[] = {"msxml3.dll", "quartz.dll", "scrrun.dll", "vbscript.dll", "hnetcfg.dll", "jscript.dll"};
const char* const kMoreServers[] = {"atl.dll",     "sapi.dll",  "msxml.dll",   "gameux.dll",
                                    "msdasql.dll", "msxml6.dll", "wshom.ocx",   "hhctrl.ocx",
                                    "msado15.dll", "devenum.dll", "itss.dll"};

ProcessResult Wine(std::vector<std::string> args)
{
    args.insert(args.begin(), "wine");
    return testsupport::RunWine(args, testsupport::WineEnvironment(g_run.prefix), g_run.work);
}

// The export of root in the view of bits, as bytes; "" when it failed.
std::string Export(const std::string& root, int bits, const char* file)
{
    fs::path out = g_run.work / file;
    std::vector<std::string> args = {"reg", "export", root, testsupport::WinePath(out.string()), "/y"};
    if (g_run.win64)
        args.push_back(bits == 64 ? "/reg:64" : "/reg:32");
    ProcessResult r = Wine(args);
    return r.exitCode == 0 ? testsupport::ReadBytes(out) : std::string();
}

const char kOtherViewClasses[] = "hkey_local_machine\\software\\classes\\wow6432node\\";
// The same keys as kOtherViewClasses, which an export shows once more.
const char kOtherViewClassesAlias[] = "hkey_local_machine\\software\\wow6432node\\classes\\";
const char kOtherViewSoftware[] = "hkey_local_machine\\software\\wow6432node\\";
const char kMachineClasses[] = "hkey_local_machine\\software\\classes\\";
// The keys of the classes that each view has of its own; the registry
// shares every other one between the views, and an export of the 64-bit
// view shows a shared key under Wow6432Node too.
const char* const kRedirectedClasses[] = {"clsid\\", "directshow\\", "interface\\", "media type\\",
                                          "mediafoundation\\"};

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Replaced(const std::string& entry, const std::string& prefix, const std::string& by)
{
    return by + entry.substr(prefix.size());
}

std::set<std::string> Entries(const std::string& regBytes)
{
    if (regBytes.size() < 2)
        return {};
    std::set<std::string> entries;
    for (const std::string& entry : testsupport::RegEntries(testsupport::Utf8FromUtf16Le(regBytes.substr(2))))
        entries.insert(StartsWith(entry, kOtherViewClassesAlias) ? Replaced(entry, kOtherViewClassesAlias,
                                                                              kOtherViewClasses)
                                                                 : entry);
    return entries;
}

// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER of a view, as entries.
std::set<std::string> Machine(int bits, const char* stem)
{
    std::set<std::string> all = Entries(Export("HKLM", bits, (std::string(stem) + "-hklm.reg").c_str()));
    std::set<std::string> user = Entries(Export("HKCU", bits, (std::string(stem) + "-hkcu.reg").c_str()));
    all.insert(user.begin(), user.end());
    return all;
}

// Where the prefix keeps the file name for the view of bits, as a
// Windows path; empty when it has none.
std::string FileInPrefix(const std::string& name, int bits)
{
    const bool other = g_run.win64 && bits == 32;
    const fs::path drive = fs::path(g_run.prefix) / "drive_c";
    const std::vector<std::pair<std::string, std::string>> places = {
        {other ? "windows/syswow64" : "windows/system32", other ? "C:\\windows\\syswow64" : "C:\\windows\\system32"},
        {other ? "Program Files (x86)" : "Program Files", other ? "C:\\Program Files (x86)" : "C:\\Program Files"},
    };
    for (const auto& place : places) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(drive / place.first, error), end; !error && it != end;
             it.increment(error)) {
            std::string file = it->path().filename().string();
            if (file.size() != name.size() || !it->is_regular_file())
                continue;
            bool same = true;
            for (size_t i = 0; i < name.size(); i++)
                same = same && tolower((unsigned char)file[i]) == tolower((unsigned char)name[i]);
            if (!same)
                continue;
            std::string below = fs::relative(it->path(), drive / place.first).string();
            for (char& ch : below)
                ch = ch == '/' ? '\\' : ch;
            return place.second + "\\" + below;
        }
    }
    return std::string();
}

struct Case {
    std::string server;
    int bits;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.server << " (" << c.bits << "-bit)";
}

class CaptureServers : public ::testing::TestWithParam<Case> {};

TEST_P(CaptureServers, CaptureIsWhatARegistrationWrites)
{
    const Case& c = GetParam();
    if (c.bits == 64 && !g_run.win64)
        GTEST_SKIP() << "a 32-bit prefix";
    const std::string tool = testsupport::WinePath(c.bits == 64 ? g_run.tool64 : g_run.tool32);
    // The 64-bit command hands a 32-bit server to its twin.
    const std::string capture = testsupport::WinePath(g_run.win64 ? g_run.capture64 : g_run.capture32);
    const std::string folder = g_run.win64 && c.bits == 32 ? "C:\\windows\\syswow64\\" : "C:\\windows\\system32\\";
    std::string dll = folder + c.server;

    ProcessResult unregister = Wine({tool, "-u", c.server});
    ASSERT_EQ(0, unregister.exitCode) << unregister.out;
    std::set<std::string> before = Machine(c.bits, "unregistered");
    ProcessResult registration = Wine({tool, dll});
    // A few lie elsewhere than in the system directory.
    if (registration.exitCode == 3) {
        dll = FileInPrefix(c.server, c.bits);
        registration = Wine({tool, dll});
    }
    ASSERT_EQ(0, registration.exitCode) << registration.out;
    std::set<std::string> after = Machine(c.bits, "registered");

    std::string hklm = Export("HKLM", c.bits, "before-hklm.reg");
    std::string hkcu = Export("HKCU", c.bits, "before-hkcu.reg");
    ASSERT_FALSE(hklm.empty());
    ProcessResult captured = Wine({capture, "--reg", "captured.reg", dll});
    ASSERT_EQ(0, captured.exitCode) << captured.out << captured.err;
    EXPECT_TRUE(hklm == Export("HKLM", c.bits, "after-hklm.reg")) << "the capture changed HKEY_LOCAL_MACHINE";
    EXPECT_TRUE(hkcu == Export("HKCU", c.bits, "after-hkcu.reg")) << "the capture changed HKEY_CURRENT_USER";

    std::set<std::string> capturedEntries = Entries(testsupport::ReadBytes(g_run.work / "captured.reg"));
    EXPECT_GT(capturedEntries.size(), 20u);
    for (const std::string& entry : after) {
        if (before.count(entry))
            continue;
        // An export of the 32-bit view shows its keys once more where the
        // 64-bit view keeps them.
        if (c.bits == 32 && (StartsWith(entry, kOtherViewClasses) || StartsWith(entry, kOtherViewSoftware)))
            continue;
        bool mirrored = false;
        if (c.bits == 64 && StartsWith(entry, kOtherViewClasses)) {
            std::string shared = Replaced(entry, kOtherViewClasses, kMachineClasses);
            mirrored = capturedEntries.count(shared);
            for (const char* own : kRedirectedClasses)
                mirrored = mirrored && !StartsWith(entry.substr(strlen(kOtherViewClasses)), own);
        }
        EXPECT_TRUE(capturedEntries.count(entry) || mirrored) << "registered, not captured: " << entry;
    }
    for (const std::string& entry : capturedEntries) {
        EXPECT_TRUE(after.count(entry)) << "captured, not registered: " << entry;
    }
}

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    const char* all = getenv("TAVRIN_REAL_SERVERS");
    std::vector<std::string> servers(std::begin(kServers), std::end(kServers));
    if (all && std::string(all) == "all")
        servers.insert(servers.end(), std::begin(kMoreServers), std::end(kMoreServers));
    for (const std::string& server : servers)
        for (int bits : {64, 32})
            cases.push_back({server, bits});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Wine, CaptureServers, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& row) {
                             std::string name = row.param.server.substr(0, row.param.server.find('.'));
                             return name + "_" + std::to_string(row.param.bits);
                         });

using testsupport::FindBelow;

// Unpacks zip into its own directory below the run's root; empty on failure.
fs::path Unpack(const std::string& zip, const char* into)
{
    fs::path dir = g_run.root / into;
    return testsupport::UnpackZip(g_run.cmake, zip, dir) ? dir : fs::path();
}

bool Prepare()
{
    g_run.root = testsupport::MakeTempDir("tavrin-capture-servers");
    g_run.work = g_run.root / "work";
    fs::create_directories(g_run.work);
    fs::path zip = g_run.win64 ? Unpack(g_run.win64Zip, "win64") : Unpack(g_run.win32Zip, "win32");
    if (zip.empty())
        return false;
    if (g_run.win64) {
        g_run.tool64 = FindBelow(zip, "tavrin.exe");
        g_run.capture64 = FindBelow(zip, "tavrin-capture.exe");
        g_run.tool32 = FindBelow(zip, "tavrin32.exe");
        g_run.capture32 = FindBelow(zip, "tavrin-capture32.exe");
        return !g_run.tool64.empty() && !g_run.capture64.empty() && !g_run.tool32.empty() &&
               !g_run.capture32.empty();
    }
    g_run.tool32 = FindBelow(zip, "tavrin.exe");
    g_run.capture32 = FindBelow(zip, "tavrin-capture.exe");
    return !g_run.tool32.empty() && !g_run.capture32.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    using testsupport::TakeOption;
    ::testing::InitGoogleTest(&argc, argv);
    std::string arch;
    for (int i = 1; i < argc; ++i) {
        if (!TakeOption(argv[i], "--arch", arch) && !TakeOption(argv[i], "--win32-zip", g_run.win32Zip) &&
            !TakeOption(argv[i], "--win64-zip", g_run.win64Zip) && !TakeOption(argv[i], "--cmake", g_run.cmake)) {
            fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    g_run.win64 = arch == "win64";
    const char* prefix = getenv("WINEPREFIX");
    if ((arch != "win32" && arch != "win64") || g_run.cmake.empty() ||
        (g_run.win64 ? g_run.win64Zip.empty() : g_run.win32Zip.empty()) || !prefix || !prefix[0]) {
        fprintf(stderr, "usage: WINEPREFIX=... %s --arch=win32|win64 --win32-zip=PATH --win64-zip=PATH --cmake=PATH\n",
                argv[0]);
        return 2;
    }
    g_run.prefix = prefix;
    if (!Prepare()) {
        fprintf(stderr, "%s: the package lacks a program\n", argv[0]);
        return 2;
    }
    int status = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(g_run.root, ignored);
    return status;
}
