/*
 * The Windows tools of the release packages, run as a user runs them, on
 * Wine's own COM servers in a fresh prefix of one architecture:
 *
 *   --arch=win32   a 32-bit Windows, one registry view: the win32
 *                  package's tavrin.exe
 *   --arch=win64   both views: the win64 package's tavrin.exe and
 *                  tavrin32.exe, and the win32 package's tavrin.exe
 *
 * Other arguments: --win32-zip= and --win64-zip= (the packages; the tools
 * are found wherever they lie in the unpacked tree), --lister32= and
 * --lister64= (classlist.exe of each Windows build, the suite's own bare
 * look at the registry) and --cmake= (which unpacks the zips). The prefix
 * is WINEPREFIX, made for the run by scripts/wine-prefix fresh-run.
 *
 * Nothing that depends on Wine's version is written down here: the CLSIDs
 * and paths every case expects come from the prefix's registry as
 * classlist reads it, through a model of the tool's lookup (the ProgID of
 * the object name, then the server file's name; on the 64-bit tool the
 * 32-bit view after its own). Effects are checked in both views with
 * Wine's reg query.
 *
 * TAVRIN_REAL_SERVERS=all takes every server of the long list; by default
 * a few that cover both lookups.
 */
#include "E2eMessages.h"
#include "support/TestArgs.h"
#include "support/TestBytes.h"
#include "support/TestFiles.h"
#include "support/TestPackages.h"
#include "support/TestWine.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;

// ---------------------------------------------------------------- the run

struct Tool {
    std::string label;  // as failures name it
    std::string path;   // Unix path
    int bits = 0;
};

struct Run {
    bool win64 = false;
    std::string prefix;
    std::string cmake;
    std::string win32Zip, win64Zip;
    std::map<int, std::string> lister;  // by bitness
    fs::path root;                      // unpacked packages and the work directory
    fs::path work;                      // where every program runs
    Tool tool32;                        // the win32 package's tavrin.exe
    Tool tool64;                        // win64 only: the win64 package's tavrin.exe
    Tool beside32;                      // win64 only: its tavrin32.exe
};

Run g_run;

// The registry views the prefix has.
std::vector<int> Views()
{
    return g_run.win64 ? std::vector<int>{32, 64} : std::vector<int>{32};
}

std::vector<std::string> WineEnv()
{
    return testsupport::WineEnvironment(g_run.prefix);
}

ProcessResult Wine(std::vector<std::string> args)
{
    args.insert(args.begin(), "wine");
    return testsupport::RunWine(args, WineEnv(), g_run.work);
}

ProcessResult RunTool(const Tool& tool, std::vector<std::string> args)
{
    args.insert(args.begin(), testsupport::WinePath(tool.path));
    return Wine(args);
}

std::string Crlf(const std::string& text)
{
    return testsupport::WithCrLf(text);
}

// A case that failed half-way has left the prefix as the next case must
// not find it: this puts it back, when the case ends with a failure.
class OnFailure {
public:
    explicit OnFailure(std::function<void()> mend) : mend_(std::move(mend)) {}
    ~OnFailure()
    {
        if (::testing::Test::HasFailure())
            mend_();
    }
    OnFailure(const OnFailure&) = delete;
    OnFailure& operator=(const OnFailure&) = delete;

private:
    std::function<void()> mend_;
};

// ---------------------------------------------------------------- the registry, as classlist reads it

// The key that registering a class writes and unregistering it removes:
// the CLSID's own key may keep what other servers put there.
std::string ServerKey(const std::string& clsid)
{
    return "HKLM\\Software\\Classes\\CLSID\\" + clsid + "\\InprocServer32";
}

struct ServerEntry {
    std::string clsid;
    unsigned type = 0;  // REG_SZ is 1
    std::string data;
};

struct View {
    std::vector<std::string> progIds;  // as -l would list them
    std::vector<ServerEntry> servers;  // CLSID sub-keys by index, with a server
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        fields.push_back(line.substr(from, tab - from));
    fields.push_back(line.substr(from));
    return fields;
}

ProcessResult Lister(int bits, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {testsupport::WinePath(g_run.lister.at(bits))};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = Wine(argv);
    EXPECT_EQ(0, r.exitCode) << "classlist " << args[0] << " (" << bits << "-bit) failed: " << r.err;
    return r;
}

std::string ListerProgIds(int bits)
{
    return Lister(bits, {"progids"}).out;
}

View ReadView(int bits)
{
    View view;
    view.progIds = Lines(ListerProgIds(bits));
    for (const std::string& line : Lines(Lister(bits, {"servers"}).out)) {
        std::vector<std::string> f = Fields(line);
        if (f.size() == 3)
            view.servers.push_back({f[0], (unsigned)strtoul(f[1].c_str(), nullptr, 10), f[2]});
        else
            ADD_FAILURE() << "classlist servers wrote " << line;
    }
    return view;
}

std::map<int, View> ReadViews()
{
    std::map<int, View> views;
    for (int bits : Views())
        views[bits] = ReadView(bits);
    return views;
}

// A ProgID's CLSID key: whether it has one, and its REG_SZ CLSID, empty
// when there is none.
struct ProgIdClass {
    bool key = true;
    std::string clsid;
};

ProgIdClass ProgIdClsid(int bits, const std::string& progId)
{
    std::vector<std::string> lines = Lines(Lister(bits, {"clsid", progId}).out);
    ProgIdClass c;
    if (lines.size() != 1)
        return c;
    if (lines[0] == "absent") {
        c.key = false;
        return c;
    }
    std::vector<std::string> f = Fields(lines[0]);
    if (f.size() == 2 && f[0] == "1")
        c.clsid = f[1];
    return c;
}

// Whether reg finds the key in the view.
bool KeyExists(const std::string& key, int bits)
{
    ProcessResult r = Wine({"reg", "query", key, "/reg:" + std::to_string(bits)});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "reg query " << key << ": " << r.exitCode << " " << r.err;
    return r.exitCode == 0;
}

// Brings the lines of a registry editor file (UTF-8 here) into the view,
// in the Unicode form, which holds any name exactly.
void Import(const std::string& entries, int bits)
{
    fs::path file = g_run.root / "seed.reg";
    testsupport::WriteBytes(file, "\xFF\xFE" + testsupport::Utf16Le("Windows Registry Editor Version 5.00\r\n\r\n" +
                                                                     Crlf(entries)));
    ProcessResult r = Wine({"reg", "import", testsupport::WinePath(file.string()), "/reg:" + std::to_string(bits)});
    ASSERT_EQ(0, r.exitCode) << "reg import failed: " << r.err;
}

// ---------------------------------------------------------------- the lookup the tool is held to

bool SameAsciiCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (char)(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The object name of a file argument or a registered path: after the
// last separator, without the last extension, out of its quotes.
std::string BaseName(std::string path)
{
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos)
        path = path.substr(slash + 1);
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

bool IsProgIdOf(const std::string& progId, const std::string& name)
{
    return !name.empty() && name.find('.') == std::string::npos && progId.size() > name.size() &&
           progId[name.size()] == '.' && SameAsciiCase(progId.substr(0, name.size()), name);
}

// The first registered server whose file is named name, or null.
const ServerEntry* ServerByFileName(const View& view, const std::string& name)
{
    for (const ServerEntry& s : view.servers)
        if (SameAsciiCase(BaseName(s.data), name))
            return &s;
    return nullptr;
}

const ServerEntry* ServerOf(const View& view, const std::string& clsid)
{
    for (const ServerEntry& s : view.servers)
        if (SameAsciiCase(s.clsid, clsid))
            return &s;
    return nullptr;
}

// What -f and -u of an object name come to. kNoServer: ProgIDs of the
// name that name no class, and no server of the name.
struct Resolution {
    enum Kind { kFound, kNotFound, kNoServer, kUnmodelled } kind = kNotFound;
    int bits = 0;  // the view whose registration is used
    std::string clsid, path;
    std::string progId;  // empty: found by the server file's name
    std::string why;     // kUnmodelled: what the suite does not model
    std::vector<std::string> noClass;  // the ProgIDs of the name passed over, in order
};

Resolution Found(int bits, const std::string& clsid, const ServerEntry& server, const std::string& progId)
{
    Resolution r;
    if (server.type != 1) {
        r.kind = Resolution::kUnmodelled;
        r.why = "the server of " + clsid + " is not a REG_SZ";
        return r;
    }
    r.kind = Resolution::kFound;
    r.bits = bits;
    r.clsid = clsid;
    r.path = server.data;
    r.progId = progId;
    return r;
}

// In the view of bits, as the tool of that bitness resolves it; the 64-bit
// tool goes on to the 32-bit view where its own has nothing.
// A ProgID without a CLSID key names no class: the walk goes past it.
Resolution Resolve(const std::map<int, View>& views, int bits, const std::string& name)
{
    const View& view = views.at(bits);
    bool handsOff = bits == 64;
    std::vector<std::string> noClass;
    auto passing = [&noClass](Resolution r) {
        r.noClass = noClass;
        return r;
    };
    for (const std::string& progId : view.progIds) {
        if (!IsProgIdOf(progId, name))
            continue;
        ProgIdClass c = ProgIdClsid(bits, progId);
        if (!c.key) {
            noClass.push_back(progId);
            continue;
        }
        if (const ServerEntry* server = c.clsid.empty() ? nullptr : ServerOf(view, c.clsid))
            return passing(Found(bits, c.clsid, *server, progId));
        if (handsOff && !c.clsid.empty() && ServerOf(views.at(32), c.clsid))
            return Resolve(views, 32, name);
        Resolution r;
        r.kind = Resolution::kUnmodelled;
        r.why = "ProgID " + progId + " has no server in the " + std::to_string(bits) + "-bit view";
        return r;
    }
    if (const ServerEntry* server = ServerByFileName(view, name))
        return passing(Found(bits, server->clsid, *server, ""));
    if (handsOff && ServerByFileName(views.at(32), name))
        return Resolve(views, 32, name);
    Resolution r;
    if (!noClass.empty())
        r.kind = Resolution::kNoServer;
    return passing(r);
}

// What standard output says of an object that is not registered.
const char kNotFoundText[] = "not found in registry.";

// What the tool prints for -f or -u of the file argument file, as the
// model resolves it.
std::string Expected(const Resolution& r, const std::string& file, bool unregister)
{
    const std::string name = BaseName(file);
    if (r.kind == Resolution::kNotFound)
        return Crlf(e2e::NotFound(name));
    // The path made from the argument, in the directory the tool runs in.
    if (r.kind == Resolution::kNoServer)
        return Crlf(e2e::NoServer(testsupport::WinePath(g_run.work.string()) + "\\" + file));
    return Crlf(unregister ? e2e::Unregistered(name, r.path) : e2e::Found(name, r.path, r.clsid));
}

// What standard error says of the ProgIDs passed over, a line each.
std::string ExpectedNoClass(const Resolution& r, const std::string& name)
{
    std::string lines;
    for (const std::string& progId : r.noClass)
        lines += "tavrin: " + progId + " names no class; looked up " + name + " by " +
                 (r.progId.empty() ? "its server's file name" : r.progId) + "\n";
    return Crlf(lines);
}

// A run that succeeded leaves standard error empty; one that found nothing
// says there where it looked.
void ExpectStandardError(const ProcessResult& run, const std::string& expectedOut, int expectedCode)
{
    if (expectedCode != 0)
        return;
    // The ProgIDs passed over on the way are said there too; the runs
    // that expect them check those lines themselves.
    std::string err;
    for (size_t at = 0, end; at < run.err.size(); at = end) {
        end = run.err.find('\n', at);
        end = end == std::string::npos ? run.err.size() : end + 1;
        if (run.err.compare(at, 8, "tavrin: ") != 0 || run.err.find(" names no class; ", at) >= end)
            err.append(run.err, at, end - at);
    }
    if (expectedOut.find(kNotFoundText) == std::string::npos)
        EXPECT_EQ("", err);
    else
        EXPECT_NE(std::string::npos, run.err.find("tavrin: looked for the ProgIDs ")) << run.err;
}

// Standard output byte for byte, the exit code, and standard error.
#define EXPECT_RUN(run, expectedOut, expectedCode)                                    \
    do {                                                                              \
        const ProcessResult& run_ = (run);                                            \
        const std::string expected_ = (expectedOut);                                  \
        EXPECT_EQ(expected_, run_.out) << "standard error: " << run_.err;             \
        EXPECT_EQ((expectedCode), run_.exitCode) << "standard error: " << run_.err;   \
        ExpectStandardError(run_, expected_, (expectedCode));                         \
    } while (0)

// The model's answer, which the case needs to be one it can check.
#define ASSERT_MODELLED(r) ASSERT_NE(Resolution::kUnmodelled, (r).kind) << (r).why

// A run of -f or -u of file as the model resolves it: standard output byte
// for byte, the exit code, and on standard error the lines on ProgIDs
// passed over, once, and only when there are such ProgIDs. The build a
// lookup is handed to says them, not the one that hands it over.
void ExpectResolved_(const char* where, int line, const ProcessResult& run, const Resolution& r,
                     const std::string& file, bool unregister)
{
    ::testing::ScopedTrace caller(where, line, "called from here");
    EXPECT_RUN(run, Expected(r, file, unregister), r.kind == Resolution::kNoServer ? 5 : 0);
    const std::string noClass = ExpectedNoClass(r, BaseName(file));
    const size_t at = noClass.empty() ? std::string::npos : run.err.find(noClass);
    if (noClass.empty())
        EXPECT_EQ(std::string::npos, run.err.find(" names no class; ")) << run.err;
    else
        EXPECT_TRUE(at != std::string::npos && run.err.find(noClass, at + 1) == std::string::npos)
            << "standard error, for once " << noClass << ": " << run.err;
}
#define EXPECT_RESOLVED(...) ExpectResolved_(__FILE__, __LINE__, __VA_ARGS__)

// The Unix path of a C: path in the prefix, as a program of bits sees it:
// a 32-bit one beside 64-bit Windows finds its system files elsewhere.
fs::path PrefixFile(std::string windowsPath, int bits)
{
    EXPECT_EQ(0, windowsPath.compare(0, 3, "C:\\")) << windowsPath;
    for (char& c : windowsPath)
        if (c == '\\')
            c = '/';
    const std::string system = "C:/windows/system32/";
    if (g_run.win64 && bits == 32 && SameAsciiCase(windowsPath.substr(0, system.size()), system))
        windowsPath = "C:/windows/syswow64/" + windowsPath.substr(system.size());
    return fs::path(g_run.prefix) / "drive_c" / windowsPath.substr(3);
}

// ---------------------------------------------------------------- the servers

struct ServerRow {
    const char* file;
    // Registers no ProgID of its own name: -f and -u find it by the file's
    // name alone.
    bool byFileName;
};

void PrintTo(const ServerRow& row, std::ostream* out)
{
    *out << row.file;
}

// msi's ProgIDs, Msi.Package and Msi.Patch, are file types' keys that
// name no class: the lookup goes past them to the file's name.
const ServerRow kServers[] = {
    {"msxml3.dll", true}, {"quartz.dll", true}, {"scrrun.dll", true}, {"vbscript.dll", false},
    {"hnetcfg.dll", false}, {"msi.dll", true},
};

// Every server of the long list that kServers does not hold.
const ServerRow kMoreServers[] = {
    {"atl.dll", false},    {"jscript.dll", false},  {"sapi.dll", false},    {"msxml.dll", false},
    {"gameux.dll", false}, {"msdasql.dll", false},  {"msxml6.dll", true},   {"wshom.ocx", true},
    {"hhctrl.ocx", true},  {"msado15.dll", true},   {"devenum.dll", true},  {"itss.dll", true},
};

std::vector<ServerRow> ServerRows()
{
    std::vector<ServerRow> rows(std::begin(kServers), std::end(kServers));
    const char* which = getenv("TAVRIN_REAL_SERVERS");
    if (which != nullptr && strcmp(which, "all") == 0)
        rows.insert(rows.end(), std::begin(kMoreServers), std::end(kMoreServers));
    return rows;
}

class RealServer : public ::testing::TestWithParam<ServerRow> {
protected:
    std::string File() const { return GetParam().file; }
    std::string Name() const { return BaseName(GetParam().file); }

    // The server's own file in the view: where Wine registered it.
    std::string OwnPath(const std::map<int, View>& views, int bits)
    {
        const ServerEntry* own = ServerByFileName(views.at(bits), Name());
        EXPECT_NE(nullptr, own) << File() << " is not registered in the " << bits << "-bit view of the new prefix";
        return own ? own->data : std::string();
    }

    // The case covers the lookup its row names: the ProgID route stays
    // first, and the file's name comes after it.
    void ExpectHowFound(const Resolution& r)
    {
        if (GetParam().byFileName)
            EXPECT_EQ("", r.progId) << File() << " is found through a ProgID of its own name";
        else
            EXPECT_NE("", r.progId) << File() << " has no ProgID of its own name";
    }

    void Register(const Tool& tool, const std::string& path)
    {
        EXPECT_RUN(RunTool(tool, {path}), Crlf(e2e::Registered(BaseName(path), path)), 0);
    }

    void ExpectFind(const Tool& tool, const Resolution& r)
    {
        EXPECT_RESOLVED(RunTool(tool, {"-f", File()}), r, File(), false);
    }
};

std::string ServerRowName(const ::testing::TestParamInfo<ServerRow>& info)
{
    std::string name;
    for (const char* p = info.param.file; *p; ++p)
        name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}

// One view: the win32 package's tool registers the server, finds it and
// unregisters it by its file's name, and registers it again.
TEST_P(RealServer, RegisterFindUnregisterInTheOneView)
{
    if (g_run.win64)
        GTEST_SKIP() << "the prefix has two views";
    const Tool& tool = g_run.tool32;
    std::map<int, View> views = ReadViews();
    std::string own = OwnPath(views, 32);
    ASSERT_FALSE(own.empty());
    OnFailure mend([&] { RunTool(tool, {own}); });

    Register(tool, own);
    views = ReadViews();
    Resolution found = Resolve(views, 32, Name());
    ASSERT_MODELLED(found);
    ASSERT_EQ(Resolution::kFound, found.kind);
    ExpectHowFound(found);
    for (int bits : {32, 64})
        EXPECT_TRUE(KeyExists(ServerKey(found.clsid), bits)) << bits;
    ExpectFind(tool, found);

    EXPECT_RESOLVED(RunTool(tool, {"-u", File()}), found, File(), true);
    for (int bits : {32, 64})
        EXPECT_FALSE(KeyExists(ServerKey(found.clsid), bits)) << bits;
    views = ReadViews();
    Resolution after = Resolve(views, 32, Name());
    ASSERT_MODELLED(after);
    ExpectFind(tool, after);

    // As it was: the server that -u called, and the file's own.
    Register(tool, found.path);
    if (found.path != own)
        Register(tool, own);
    for (int bits : {32, 64})
        EXPECT_TRUE(KeyExists(ServerKey(found.clsid), bits)) << bits;
    ExpectFind(tool, found);
}

// Both views: each half registered by the tool of its bitness, then the
// 64-bit tool finds and unregisters its own half by the file's name, and
// after it the 32-bit half, which it hands to tavrin32.exe.
TEST_P(RealServer, BothHalvesFromTheSixtyFourBitTool)
{
    if (!g_run.win64)
        GTEST_SKIP() << "the prefix has one view";
    std::map<int, View> views = ReadViews();
    std::string own64 = OwnPath(views, 64), own32 = OwnPath(views, 32);
    ASSERT_FALSE(own64.empty() || own32.empty());
    OnFailure mend([&] {
        RunTool(g_run.tool64, {own64});
        RunTool(g_run.tool32, {own32});
    });

    Register(g_run.tool64, own64);
    Register(g_run.beside32, own32);
    views = ReadViews();
    Resolution found = Resolve(views, 64, Name());
    ASSERT_MODELLED(found);
    ASSERT_EQ(Resolution::kFound, found.kind);
    ASSERT_EQ(64, found.bits);
    ExpectHowFound(found);
    EXPECT_TRUE(KeyExists(ServerKey(found.clsid), 64));
    ASSERT_NE(nullptr, ServerOf(views.at(32), found.clsid)) << found.clsid << " has no 32-bit half";
    EXPECT_TRUE(KeyExists(ServerKey(found.clsid), 32));
    ExpectFind(g_run.tool64, found);

    EXPECT_RESOLVED(RunTool(g_run.tool64, {"-u", File()}), found, File(), true);
    EXPECT_FALSE(KeyExists(ServerKey(found.clsid), 64));
    EXPECT_TRUE(KeyExists(ServerKey(found.clsid), 32));

    // What is left is registered in the 32-bit view only.
    views = ReadViews();
    Resolution half = Resolve(views, 64, Name());
    ASSERT_MODELLED(half);
    ASSERT_EQ(Resolution::kFound, half.kind) << "the 32-bit half is out of the model's reach";
    EXPECT_EQ(32, half.bits);
    ExpectFind(g_run.tool64, half);
    EXPECT_RESOLVED(RunTool(g_run.tool64, {"-u", File()}), half, File(), true);
    EXPECT_FALSE(KeyExists(ServerKey(half.clsid), 32));
    EXPECT_FALSE(KeyExists(ServerKey(half.clsid), 64));

    views = ReadViews();
    Resolution rest = Resolve(views, 64, Name());
    ASSERT_MODELLED(rest);
    EXPECT_RESOLVED(RunTool(g_run.tool64, {"-u", File()}), rest, File(), true);

    // As it was: the servers that -u called and the file's own, the 32-bit
    // half now by the win32 package's tool.
    Register(g_run.tool64, found.path);
    if (found.path != own64)
        Register(g_run.tool64, own64);
    Register(g_run.tool32, half.path);
    if (half.path != own32)
        Register(g_run.tool32, own32);
    EXPECT_TRUE(KeyExists(ServerKey(found.clsid), 64));
    EXPECT_TRUE(KeyExists(ServerKey(half.clsid), 32));
    ExpectFind(g_run.tool64, found);
}

INSTANTIATE_TEST_SUITE_P(Wine, RealServer, ::testing::ValuesIn(ServerRows()), ServerRowName);

// ---------------------------------------------------------------- the listing and the misses

std::vector<Tool> Tools()
{
    if (g_run.win64)
        return {g_run.tool64, g_run.beside32, g_run.tool32};
    return {g_run.tool32};
}

void ExpectListing(const Tool& tool)
{
    ProcessResult r = RunTool(tool, {"-l"});
    std::string bare = ListerProgIds(tool.bits);
    EXPECT_FALSE(bare.empty());
    EXPECT_EQ(bare, r.out) << tool.label << " -l";
    EXPECT_EQ(0, r.exitCode) << tool.label << " -l";
}

TEST(RealServers, ListingIsTheBareEnumeration)
{
    for (const Tool& tool : Tools())
        ExpectListing(tool);
}

// A name no server has: each view's CLSIDs are walked in vain.
TEST(RealServers, MissSaysNotFound)
{
    const std::string name = "tvmissing";
    std::map<int, View> views = ReadViews();
    for (int bits : Views())
        ASSERT_EQ(nullptr, ServerByFileName(views.at(bits), name));
    for (const Tool& tool : Tools())
        for (const char* option : {"-f", "-u"})
            EXPECT_RUN(RunTool(tool, {option, name + ".dll"}), Crlf(e2e::NotFound(name)), 0);
}

// ---------------------------------------------------------------- the look-alike

// A path and a key name that Windows-1252 cannot hold, and the look-alike
// of each that it can: what the registry hands an 8-bit reader as a best
// fit.
const char kOmegaDir[] = "C:\\\xCE\xA9mega";  // UTF-8 of U+03A9
const char kOmegaShown[] = "C:\\?mega";
const char kLookAlikeDir[] = "C:\\Omega";
const char kOmegaKey[] = "\xCE\xA9mega.Obj";

std::string Escaped(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// The tool of bits, in its own view: vbscript's server moved to a
// directory the code page cannot hold, with a copy of it where the
// look-alike leads.
void ExpectNoLookAlike(const Tool& tool)
{
    const int bits = tool.bits;
    const std::string name = "vbscript";
    std::map<int, View> views = ReadViews();
    Resolution found = Resolve(views, bits, name);
    ASSERT_MODELLED(found);
    ASSERT_EQ(Resolution::kFound, found.kind);
    ASSERT_EQ(bits, found.bits);
    std::vector<std::string> others;
    for (const ServerEntry& s : views.at(bits).servers)
        if (SameAsciiCase(BaseName(s.data), name) && !SameAsciiCase(s.clsid, found.clsid))
            others.push_back(s.clsid);
    ASSERT_FALSE(others.empty()) << "vbscript has one class only: nothing would show an unregistration";

    fs::path copy = PrefixFile(std::string(kLookAlikeDir) + "\\vbscript.dll", bits);
    fs::create_directories(copy.parent_path());
    fs::copy_file(PrefixFile(found.path, bits), copy, fs::copy_options::overwrite_existing);
    const std::string removeKey = std::string("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\") + kOmegaKey + "]\n\n";
    OnFailure mend([&] {
        Import(removeKey, bits);
        RunTool(tool, {found.path});
    });
    const std::string server = std::string(kOmegaDir) + "\\vbscript.dll";
    const std::string shown = std::string(kOmegaShown) + "\\vbscript.dll";
    Import("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\" + found.clsid + "\\InprocServer32]\n@=\"" +
               Escaped(server) + "\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\" + kOmegaKey +
               "\\CLSID]\n@=\"" + found.clsid + "\"\n\n",
           bits);

    ProcessResult find = RunTool(tool, {"-f", name});
    EXPECT_RUN(find, Crlf(e2e::Found(name, shown, found.clsid)), 0);
    EXPECT_EQ(std::string::npos, find.out.find(kLookAlikeDir)) << tool.label;

    EXPECT_RUN(RunTool(tool, {"-u", name}), Crlf(e2e::LoadFailed(shown, e2e::kInvalidName)), 3);
    // Nothing was loaded: vbscript's classes are all still there.
    for (const std::string& clsid : others)
        EXPECT_TRUE(KeyExists(ServerKey(clsid), bits)) << clsid;
    const View now = ReadView(bits);
    const ServerEntry* moved = ServerOf(now, found.clsid);
    ASSERT_NE(nullptr, moved);
    EXPECT_EQ(shown, moved->data);

    ProcessResult list = RunTool(tool, {"-l"});
    EXPECT_EQ(ListerProgIds(bits), list.out);
    EXPECT_NE(std::string::npos, list.out.find("\n?mega.Obj\r\n")) << tool.label;
    EXPECT_EQ(std::string::npos, list.out.find("Omega.Obj")) << tool.label;
    EXPECT_RUN(RunTool(tool, {"-f", "Omega"}), Crlf(e2e::NotFound("Omega")), 0);

    // As it was.
    Import(removeKey, bits);
    EXPECT_RUN(RunTool(tool, {found.path}), Crlf(e2e::Registered(name, found.path)), 0);
    EXPECT_RUN(RunTool(tool, {"-f", name}), Crlf(e2e::Found(name, found.path, found.clsid)), 0);
    // -f and -u take only the object name from the argument: a directory
    // that the code page cannot hold does not stand in the way.
    EXPECT_RUN(RunTool(tool, {"-f", server}), Crlf(e2e::Found(name, found.path, found.clsid)), 0);
}

TEST(RealServers, LookAlikeIsNeverLoaded)
{
    ExpectNoLookAlike(g_run.win64 ? g_run.tool64 : g_run.tool32);
}

TEST(RealServers, LookAlikeIsNeverLoadedByTheThirtyTwoBitToolBesideTheOther)
{
    if (!g_run.win64)
        GTEST_SKIP() << "the prefix has one view";
    ExpectNoLookAlike(g_run.beside32);
}

// ---------------------------------------------------------------- setup

using testsupport::FindBelow;

// Unpacks zip into its own directory below the run's root; empty on failure.
fs::path Unpack(const std::string& zip, const char* into)
{
    fs::path dir = g_run.root / into;
    return testsupport::UnpackZip(g_run.cmake, zip, dir) ? dir : fs::path();
}

bool FindTool(Tool& tool, const fs::path& dir, const char* name, const char* label, int bits)
{
    tool = {label, FindBelow(dir, name), bits};
    if (tool.path.empty())
        fprintf(stderr, "no %s in the package (%s)\n", name, label);
    return !tool.path.empty();
}

int Prepare()
{
    g_run.root = testsupport::MakeTempDir("tavrin-real-servers");
    if (g_run.root.empty())
        return 0;
    g_run.work = g_run.root / "work";
    fs::create_directories(g_run.work);
    fs::path z32 = Unpack(g_run.win32Zip, "win32");
    if (z32.empty() || !FindTool(g_run.tool32, z32, "tavrin.exe", "the win32 package's tavrin.exe", 32))
        return 0;
    if (!g_run.win64)
        return 1;
    fs::path z64 = Unpack(g_run.win64Zip, "win64");
    return !z64.empty() && FindTool(g_run.tool64, z64, "tavrin.exe", "the win64 package's tavrin.exe", 64) &&
           FindTool(g_run.beside32, z64, "tavrin32.exe", "the win64 package's tavrin32.exe", 32);
}

}  // namespace

int main(int argc, char** argv)
{
    using testsupport::TakeOption;
    ::testing::InitGoogleTest(&argc, argv);
    std::string arch, lister32, lister64;
    for (int i = 1; i < argc; ++i) {
        if (!TakeOption(argv[i], "--arch", arch) && !TakeOption(argv[i], "--win32-zip", g_run.win32Zip) &&
            !TakeOption(argv[i], "--win64-zip", g_run.win64Zip) && !TakeOption(argv[i], "--lister32", lister32) &&
            !TakeOption(argv[i], "--lister64", lister64) && !TakeOption(argv[i], "--cmake", g_run.cmake)) {
            fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    g_run.win64 = arch == "win64";
    if ((arch != "win32" && arch != "win64") || g_run.win32Zip.empty() || lister32.empty() || g_run.cmake.empty() ||
        (g_run.win64 && (g_run.win64Zip.empty() || lister64.empty()))) {
        fprintf(stderr,
                "usage: %s --arch=win32|win64 --win32-zip=PATH --win64-zip=PATH --lister32=PATH --lister64=PATH"
                " --cmake=PATH\n",
                argv[0]);
        return 2;
    }
    g_run.lister[32] = fs::absolute(lister32).string();
    if (g_run.win64)
        g_run.lister[64] = fs::absolute(lister64).string();
    const char* prefix = getenv("WINEPREFIX");
    if (prefix == nullptr || prefix[0] == '\0') {
        fprintf(stderr, "%s: needs WINEPREFIX; run it through scripts/wine-prefix fresh-run\n", argv[0]);
        return 2;
    }
    g_run.prefix = prefix;
    if (!Prepare())
        return 2;
    int status = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(g_run.root, ignored);
    return status;
}
