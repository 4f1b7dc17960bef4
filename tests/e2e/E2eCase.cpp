/*
 * Carries an end-to-end case from a fresh directory to a verdict. MakeCaseDir makes the directory,
 * SeedRegistry fills the registry, PlaceTool gives the path to start, RunTool starts it, and
 * CheckRun compares what came back with what was expected. The CaseDir ties the steps together:
 * natively the store seeded in it is the one RunTool names in the environment, and CheckRun reads
 * the log and output files named for the run. Seeding, running and checking branch on IsWindows,
 * because under Wine the registry is the prefix's and lines end in CR LF.
 */
#include "E2eCase.h"

#include <set>
#include <sstream>

namespace e2e {

CaseDir MakeCaseDir(const char* stem)
{
    CaseDir dir;
    dir.root = MakeTempDir(stem);
    // Going on with an empty root would make "work" a relative path, and the directory would
    // appear in the current one.
    if (dir.root.empty())
        return dir;
    dir.work = dir.root / "work";
    std::error_code failed;
    fs::create_directory(dir.work, failed);
    if (failed) {
        // Must come before root is cleared, since RemoveCaseDir does nothing for an empty root.
        RemoveCaseDir(dir);
        dir.root.clear();
    }
    return dir;
}

void RemoveCaseDir(const CaseDir& dir)
{
    // The error_code overload keeps a failed removal from throwing out of ScopedCaseDir's
    // destructor.
    std::error_code ignored;
    if (!dir.root.empty())
        fs::remove_all(dir.root, ignored);
}

std::string PlaceTool(const CaseDir& dir, const std::vector<PlacedFile>& beside, bool throughLink)
{
    if (beside.empty() && !throughLink)
        return g_config.tool;
    fs::path copy = dir.ToolDir() / fs::path(g_config.tool).filename();
    fs::create_directories(dir.ToolDir());
    // Throws when the target exists, so a case directory takes one copy of the tool.
    fs::copy_file(g_config.tool, copy);
    for (const PlacedFile& file : beside)
        PlaceFixture(dir.ToolDir() / file.name, file.kind);
    if (!throughLink)
        return copy.string();
    fs::path link = dir.root / "links" / copy.filename();
    fs::create_directories(link.parent_path());
    // The link stores copy as it is written, and a relative target would be looked up from
    // "links". It resolves because MakeTempDir gives an absolute root.
    fs::create_symlink(copy, link);
    return link.string();
}

ProcessResult RunTool(const CaseDir& dir, const std::string& tool, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv, Stdout output, User user)
{
    std::vector<std::string> argv;
    std::vector<std::string> env = extraEnv;
    if (IsWindows()) {
        argv = {"wine", tool};
        // The log path goes through ToolPath because a program under Wine reads it, while CheckRun
        // later opens the same file by its Unix path.
        env.push_back("TAVRIN_FIXTURE_LOG=" + ToolPath(dir.Log().string()));
        env = WineEnvironment(env);
    } else {
        argv = {tool};
        env.push_back("TAVRIN_FIXTURE_LOG=" + dir.Log().string());
        // The same file that SeedRegistry fills natively. Under Wine there is no counterpart, as
        // the registry belongs to the prefix.
        env.push_back("TAVRIN_REGISTRY=" + dir.Store().string());
        env = EnvironmentWith(env);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path outFile = dir.OutFile();
    // A null pointer leaves standard output on the pipe. outFile is a named local so that the
    // pointer stays valid during the run.
    const fs::path* stdoutFile = output == Stdout::kFile ? &outFile : nullptr;
    if (IsWindows())
        return testsupport::RunWine(argv, env, dir.work, stdoutFile, user);
    return RunProcess(argv, env, dir.work, stdoutFile, user);
}

// The extern declaration in the header gives this const array external linkage; without it the
// name would be local to this file.
const char kRegHeader[] = "Windows Registry Editor Version 5.00\n\n";

namespace {

// The registry editor's Unicode form of text whose bytes are Latin-1
// letters: under Wine a .reg file's hex(2) data is then UTF-16, as in the
// native store.
std::string Utf16FromLatin1(const std::string& text)
{
    // Starts with the little-endian byte order mark. Latin-1 codes equal the first 256 Unicode
    // code points, so a zero high byte after each letter is enough: "A" becomes FF FE 41 00.
    std::string out = "\xFF\xFE";
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

} // namespace

std::string SeedRegistry(const CaseDir& dir, const std::string& entries, View view)
{
    if (!IsWindows())
        return SeedStore(dir.Store(), kRegHeader + entries);
    // One name per view, so seeding both views in a case keeps both files.
    fs::path file = dir.root / (view == View::kTool ? "seed.reg" : "seed-other.reg");
    WriteBytes(file, Utf16FromLatin1(kRegHeader + entries));
    ProcessResult r = RunProcess(RegImportCommand(file, view), WineEnvironment(), dir.root);
    // Only the start and the exit code decide here; SeedStore also takes text on standard error as
    // a failure.
    if (!r.started || r.exitCode != 0)
        return "reg failed to import " + file.filename().string() + ": " + r.err;
    return std::string();
}

std::string LogText(const std::vector<std::string>& lines)
{
    std::string log;
    for (const std::string& line : lines)
        log += line + "\n";
    return log;
}

namespace {

// Reports at the caller's place when expected and actual differ.
void ExpectSame(const char* file, int line, const char* what, const std::string& expected,
                const std::string& actual)
{
    // PrintToString quotes the text and escapes control characters, so a difference in CR or LF
    // alone can be seen.
    if (expected != actual)
        ADD_FAILURE_AT(file, line) << what << " differs\n  expected: " << ::testing::PrintToString(expected)
                                   << "\n    actual: " << ::testing::PrintToString(actual);
}

} // namespace

void CheckListing(const char* file, int line, const std::string& expected, const std::string& out)
{
    if (!IsWindows()) {
        ExpectSame(file, line, "the listing", expected, out);
        return;
    }
    std::set<std::string> listed;
    std::istringstream lines(out);
    std::string text;
    while (std::getline(lines, text)) {
        // getline removes the LF only, so a proper line still ends in CR here. The first line
        // without one ends the check.
        if (text.empty() || text.back() != '\r') {
            ADD_FAILURE_AT(file, line) << "listing line not ended by CR LF: " << ::testing::PrintToString(text);
            return;
        }
        text.pop_back();
        if (!IsListingLine(text))
            ADD_FAILURE_AT(file, line) << "not a ProgID: " << text;
        listed.insert(text);
    }
    // getline also returns a last line that has no LF. "A.B\r" passes the loop above and is caught
    // here.
    if (!out.empty() && out.back() != '\n')
        ADD_FAILURE_AT(file, line) << "listing not ended by a line end: " << ::testing::PrintToString(out);
    std::istringstream wanted(expected);
    while (std::getline(wanted, text))
        if (listed.count(text) != 1)
            ADD_FAILURE_AT(file, line) << "not listed: " << text;
}

namespace {

const char kToolPrefix[] = "tavrin: ";
const char kAnyRest[] = "...";
// An expected line for one kind of build only.
const char kNativeOnly[] = "{native}";
const char kWindowsOnly[] = "{windows}";

// The expected lines that apply to this run's build, "{format}" filled with
// the module format it loads.
std::vector<std::string> LinesHere(const std::vector<std::string>& lines)
{
    std::vector<std::string> here;
    // A copy, so that erasing the mark leaves the row unchanged. "{native}no {format}" becomes "no
    // ELF" natively and is dropped under Wine.
    for (std::string line : lines) {
        const std::string mine = IsWindows() ? kWindowsOnly : kNativeOnly;
        const std::string other = IsWindows() ? kNativeOnly : kWindowsOnly;
        if (line.compare(0, other.size(), other) == 0)
            continue;
        if (line.compare(0, mine.size(), mine) == 0)
            line.erase(0, mine.size());
        here.push_back(ReplaceAll(line, "{format}", IsWindows() ? "PE" : "ELF"));
    }
    return here;
}

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string one;
    // A final LF adds no empty line: "a\r\nb\n" gives "a" and "b", and empty text gives no lines.
    while (std::getline(in, one)) {
        if (!one.empty() && one.back() == '\r')
            one.pop_back();
        lines.push_back(one);
    }
    return lines;
}

bool LineMatches(const std::string& pattern, const std::string& actual)
{
    const std::string wanted = kToolPrefix + pattern;
    // sizeof counts the closing NUL, so rest is 3. The pattern "bad: ..." then fits a line that
    // begins with "tavrin: bad: ".
    const size_t rest = sizeof kAnyRest - 1;
    if (wanted.size() >= rest && wanted.compare(wanted.size() - rest, rest, kAnyRest) == 0)
        return actual.compare(0, wanted.size() - rest, wanted, 0, wanted.size() - rest) == 0;
    return actual == wanted;
}

// Each expected line in order among the lines of standard error; natively
// nothing else there unless other text was expected as well.
void CheckErrLines(const char* file, int line, const Expected& expected, const std::string& err)
{
    const std::vector<std::string> actual = LinesOf(err);
    const std::vector<std::string> wanted = LinesHere(expected.errLines);
    size_t at = 0;
    for (const std::string& pattern : wanted) {
        // Skipped lines are not looked at again, which is what enforces the order: wanting A then
        // B fails on B then A.
        while (at < actual.size() && !LineMatches(pattern, actual[at]))
            ++at;
        if (at == actual.size()) {
            ADD_FAILURE_AT(file, line) << "standard error lacks, in its place, " << ::testing::PrintToString(pattern)
                                       << "\n  it holds: " << ::testing::PrintToString(err);
            return;
        }
        // Steps past the match, so two equal patterns need two lines.
        ++at;
    }
    // Each pattern has used up a line of its own, so equal counts prove that nothing else was
    // written.
    if (!IsWindows() && expected.errContains.empty() && actual.size() != wanted.size())
        ADD_FAILURE_AT(file, line) << "standard error holds other lines too: " << ::testing::PrintToString(err);
}

} // namespace

void CheckRun(const char* file, int line, const CaseDir& dir, Stdout output, const ProcessResult& result,
              const Expected& expected)
{
    // Nothing below means anything without a run. Later failures don't return, so one run can
    // report several differences.
    if (!result.started) {
        ADD_FAILURE_AT(file, line) << "the tool did not start";
        return;
    }
    std::string out = result.out;
    if (output == Stdout::kFile) {
        ExpectSame(file, line, "standard output to a pipe, with a file given", "", result.out);
        out = ReadBytes(dir.OutFile());
    }
    // CheckListing gets the text with plain LF because it strips the CR itself; the exact check
    // needs it converted first.
    if (expected.check == Check::kListing)
        CheckListing(file, line, expected.out, out);
    else
        ExpectSame(file, line, "standard output", ToolNewlines(expected.out), out);
    if (expected.code != result.exitCode)
        ADD_FAILURE_AT(file, line) << "exit code " << result.exitCode << ", expected " << expected.code;
    if (!expected.errLines.empty())
        CheckErrLines(file, line, expected, result.err);
    if (!expected.errContains.empty()) {
        if (result.err.find(ToolNewlines(expected.errContains)) == std::string::npos)
            ADD_FAILURE_AT(file, line) << "standard error lacks " << ::testing::PrintToString(expected.errContains)
                                       << "\n  it holds: " << ::testing::PrintToString(result.err);
    } else if (!IsWindows() && expected.errLines.empty()) {
        // Reached when the case expects neither text nor lines. Under Wine other output on
        // standard error is let pass.
        ExpectSame(file, line, "standard error", "", result.err);
    }
    if (!expected.errLacks.empty() && result.err.find(expected.errLacks) != std::string::npos)
        ADD_FAILURE_AT(file, line) << "standard error holds " << ::testing::PrintToString(expected.errLacks)
                                   << "\n  it holds: " << ::testing::PrintToString(result.err);
    ExpectSame(file, line, "calls into the fixture modules", expected.log, ReadBytes(dir.Log()));
}

} // namespace e2e
