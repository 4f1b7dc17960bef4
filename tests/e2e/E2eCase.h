/*
 * One end-to-end case, as both suites' tables describe it, and what a case
 * does with it: its directory, the tool run in it, the registry seeded for
 * it, and the checks of what the run wrote.
 */
#ifndef TAVRIN_E2E_CASE_H
#define TAVRIN_E2E_CASE_H

#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace e2e {

enum class Stdout { kPipe, kFile };

// kListing: the output of -l, exact natively. Under Wine the prefix's own
// classes come with it: there every expected line must be among the lines,
// and every line must be shaped like a ProgID.
enum class Check { kExact, kListing };

// What every row of a table holds. Texts are templates the suite fills in.
struct Row {
    const char* name = "";
    Where where = Where::kBoth;
    std::vector<std::string> args;
    std::vector<PlacedFile> files;
    std::string expectedOut;
    int expectedCode = 0;
    std::vector<std::string> log;          // one per expected call, in order
    Check check = Check::kExact;
    std::vector<std::string> env;          // NAME=value added to the tool's environment
    std::vector<PlacedFile> besideTool;    // not empty: the tool runs from a copy with these beside it
    bool throughLink = false;              // the copy is started through a symbolic link in another folder
    std::string errContains;               // what standard error must hold; else natively empty
    std::string errLacks;                  // what standard error must not hold, where not empty
    std::vector<std::string> err;          // the tool's lines on standard error, after "tavrin: "
    Stdout output = Stdout::kPipe;
    User user = User::kInvoker;
};

// A suite's row type, Self, made from its name and where it runs, and then
// given its columns by name; a column not given keeps the default above:
//
//   Case("register", Where::kBoth).Args({"a.ocx"}).Out(...).Code(0)
//
// Each setter returns the row, so that a table entry is one expression.
template <class Self>
struct RowOf : Row {
    RowOf(const char* rowName, Where rowWhere)
    {
        name = rowName;
        where = rowWhere;
    }

    Self& Args(std::vector<std::string> value) { return Set(&Row::args, std::move(value)); }
    Self& Files(std::vector<PlacedFile> value) { return Set(&Row::files, std::move(value)); }
    Self& Out(std::string value) { return Set(&Row::expectedOut, std::move(value)); }
    Self& Code(int value) { return Set(&Row::expectedCode, value); }
    Self& Log(std::vector<std::string> value) { return Set(&Row::log, std::move(value)); }
    Self& CheckAs(Check value) { return Set(&Row::check, value); }
    Self& Env(std::vector<std::string> value) { return Set(&Row::env, std::move(value)); }
    Self& BesideTool(std::vector<PlacedFile> value) { return Set(&Row::besideTool, std::move(value)); }
    Self& ThroughLink() { return Set(&Row::throughLink, true); }
    Self& ErrContains(std::string value) { return Set(&Row::errContains, std::move(value)); }
    Self& ErrLacks(std::string value) { return Set(&Row::errLacks, std::move(value)); }
    Self& Err(std::vector<std::string> value) { return Set(&Row::err, std::move(value)); }
    Self& Output(Stdout value) { return Set(&Row::output, value); }
    Self& RunAs(User value) { return Set(&Row::user, value); }

protected:
    // For the setters of Self's own columns too.
    template <class Owner, class Field, class Value>
    Self& Set(Field Owner::*field, Value&& value)
    {
        Self& self = static_cast<Self&>(*this);
        self.*field = std::forward<Value>(value);
        return self;
    }
};

// A parameterised test's name for its row.
template <class R>
std::string RowName(const ::testing::TestParamInfo<R>& info)
{
    return RowTestName(info.index, info.param.name);
}

// The directory of one case, and where the case's own files lie in it.
struct CaseDir {
    fs::path root;  // everything of the case
    fs::path work;  // the directory the tool runs in

    fs::path Store() const { return root / "registry.db"; }
    fs::path Log() const { return root / "fixture.log"; }
    fs::path ToolDir() const { return root / "bin"; }
    fs::path OutFile() const { return root / "stdout.txt"; }
};

// A fresh case directory under the temporary directory, with its work
// directory made; root is empty on failure.
CaseDir MakeCaseDir(const char* stem);
void RemoveCaseDir(const CaseDir& dir);

// The case directory of a test that is no table's row, removed however the
// test ends.
class ScopedCaseDir {
public:
    explicit ScopedCaseDir(const char* stem) : dir(MakeCaseDir(stem)) {}
    ~ScopedCaseDir() { RemoveCaseDir(dir); }
    ScopedCaseDir(const ScopedCaseDir&) = delete;
    ScopedCaseDir& operator=(const ScopedCaseDir&) = delete;

    const CaseDir dir;
};

// The tool under test, or, when files are to lie beside it, a copy of it
// under its own name in dir.ToolDir() with those files; throughLink: the
// path of a symbolic link to that copy in a folder of its own, as a
// package manager's command alias is.
std::string PlaceTool(const CaseDir& dir, const std::vector<PlacedFile>& beside, bool throughLink = false);

// Runs tool in dir.work with args, natively against the case's store and
// under Wine in the run's prefix, logging fixture calls to dir.Log().
// Standard output goes to dir.OutFile() for Stdout::kFile.
ProcessResult RunTool(const CaseDir& dir, const std::string& tool, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv = {}, Stdout output = Stdout::kPipe,
                      User user = User::kInvoker);

// The registry editor file's first line, which SeedRegistry adds.
extern const char kRegHeader[];

// Brings entries, a registry editor file's lines after its header (bytes
// of Latin-1 text), into the registry the tool reads: natively the store
// dir.Store() through tavrin-store import, under Wine the prefix's
// registry in view through reg import, as a user would. The file is
// written in dir.root first. Returns what went wrong, empty on success.
std::string SeedRegistry(const CaseDir& dir, const std::string& entries, View view = View::kTool);

// What a case expects of a run, templates filled in.
struct Expected {
    Expected(std::string expectedOut, int expectedCode, std::string expectedErr = {}, std::string expectedLog = {},
             Check how = Check::kExact)
        : out(std::move(expectedOut)),
          code(expectedCode),
          errContains(std::move(expectedErr)),
          log(std::move(expectedLog)),
          check(how)
    {
    }

    std::string out;
    int code;
    std::string errContains;  // empty: natively standard error must be empty
    std::string log;          // the fixture log, line by line
    Check check;
    std::string errLacks = {};  // not empty: standard error must not hold it
    // The lines after "tavrin: " that standard error holds, in this order;
    // one ending in "..." stands for any line that begins with the rest.
    // A line that begins with "{native}" or "{windows}" is for that build
    // only, and "{format}" is the module format it loads (ELF, PE).
    // Natively they are all its lines, unless errContains is given too.
    std::vector<std::string> errLines;
};

// The fixture log's text for lines, one per call.
std::string LogText(const std::vector<std::string>& lines);

// Checks a run against what the case expects: its standard output (read
// from the case's file for Stdout::kFile, when the pipe must stay empty),
// its exit code, standard error and the calls in the fixture log. Failures
// are reported at file and line, the caller's.
void CheckRun(const char* file, int line, const CaseDir& dir, Stdout output, const ProcessResult& result,
              const Expected& expected);
#define E2E_EXPECT_RUN(dir, output, result, expected) \
    ::e2e::CheckRun(__FILE__, __LINE__, (dir), (output), (result), (expected))

// Checks a listing: natively exactly expected; under Wine every line of
// expected among out's lines, every line shaped like a ProgID and ended
// in CR LF. Failures are reported at file and line, the caller's.
void CheckListing(const char* file, int line, const std::string& expected, const std::string& out);
#define E2E_EXPECT_LISTING(expected, out) ::e2e::CheckListing(__FILE__, __LINE__, (expected), (out))

} // namespace e2e

#endif // TAVRIN_E2E_CASE_H
