/*
 * The shared part of the end-to-end tests, and their main: see
 * E2eHarness.h for the modes and arguments.
 */
#include "E2eHarness.h"

#include "../fixtures/FixtureGreeting.h"
#include "support/TestBytes.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


namespace e2e {

RunConfig g_config;

bool IsWindows()
{
    return g_config.mode == Mode::kWindows;
}

bool RunsHere(Where where)
{
    if (where == Where::kWindows64Only)
        return IsWindows() && g_config.bits == 64;
    return where == Where::kBoth || (where == Where::kWindowsOnly) == IsWindows();
}

std::string ToolPath(const std::string& unixPath)
{
    if (!IsWindows())
        return unixPath;
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

std::string ToolNewlines(const std::string& text)
{
    return IsWindows() ? testsupport::WithCrLf(text) : text;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

fs::path MakeTempDir(const char* stem)
{
    fs::path dir = testsupport::MakeTempDir(stem);
    return dir.empty() ? dir : fs::canonical(dir);
}

// ---------------------------------------------------------------- processes

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const std::string& o : overrides)
            if (text.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0)
                replaced = true;
        if (!replaced)
            env.push_back(text);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

namespace {

// Appends what fd has to offer now; marks it closed at its end.
void Drain(int fd, std::string& into, bool& open)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            open = false;
        return;
    }
}

int ExitCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// In the child, before exec: gives up root for good. Non-zero on success.
int DropPrivileges()
{
    if (geteuid() != 0)
        return 1;
    return setgroups(0, nullptr) == 0 && setgid(kUnprivilegedId) == 0 && setuid(kUnprivilegedId) == 0;
}

} // namespace

// Output is collected until the process has exited, not until the pipes
// reach their end: a daemon that the process starts (Wine's server) inherits
// them and keeps them open long after the program is gone.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const fs::path& cwd, const fs::path* stdoutFile, User user)
{
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }

    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : env)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = stdoutFile ? open(stdoutFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : outPipe[1];
        if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        if (user == User::kUnprivileged && !DropPrivileges())
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(errPipe[1], 2);
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

    const int kExitPollMs = 20;  // how often to look for the exit while output is quiet
    bool outOpen = true, errOpen = true, exited = false;
    int status = 0;
    while (!exited) {
        struct pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, kExitPollMs) < 0 && errno != EINTR)
            break;
        pid_t done = waitpid(pid, &status, WNOHANG);
        exited = done == pid;
        // After the exit everything it wrote is in the pipes.
        if (outOpen)
            Drain(outPipe[0], result.out, outOpen);
        if (errOpen)
            Drain(errPipe[0], result.err, errOpen);
    }
    close(outPipe[0]);
    close(errPipe[0]);
    if (!exited)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    result.started = true;
    result.exitCode = ExitCode(status);
    return result;
}

std::vector<std::string> WineEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> overrides = {"WINEPREFIX=" + g_config.winePrefix, "WINEDEBUG=-all",
                                          // No installer dialogs for .NET or HTML support.
                                          "WINEDLLOVERRIDES=mscoree,mshtml=",
                                          // Wine takes its ANSI code page from the locale;
                                          // the cases expect Windows-1252.
                                          "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    return EnvironmentWith(overrides);
}

std::string SeedStore(const fs::path& store, const std::string& regText)
{
    fs::path file = store.string() + ".seed.reg";
    WriteBytes(file, regText);
    ProcessResult r = RunProcess({g_config.storeTool, "import", file.string()},
                                 EnvironmentWith({"TAVRIN_REGISTRY=" + store.string()}), store.parent_path());
    std::error_code ignored;
    fs::remove(file, ignored);
    if (!r.started)
        return "tavrin-store did not start";
    if (r.exitCode != 0 || !r.err.empty())
        return "tavrin-store import failed with exit code " + std::to_string(r.exitCode) + ": " + r.err;
    return std::string();
}

std::vector<std::string> RegImportCommand(const fs::path& file, View view)
{
    int bits = view == View::kTool ? g_config.bits : 96 - g_config.bits;
    return {"wine", "reg", "import", ToolPath(file.string()), "/reg:" + std::to_string(bits)};
}

std::string FillBits(std::string text)
{
    int other = 96 - g_config.bits;
    text = ReplaceAll(text, "{obits}", std::to_string(other));
    text = ReplaceAll(text, "{bits}", std::to_string(g_config.bits));
    return ReplaceAll(text, "{obuild}", other == 32 ? "tavrin32.exe" : "tavrin.exe");
}

// ---------------------------------------------------------------- fixtures

namespace {

struct FixtureSource {
    Fixture kind;
    const char* builtName;  // file in the fixture directory; null for text
};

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
};

// Fixtures of the other bitness's build.
const FixtureSource kOtherFixtureSources[] = {
    {Fixture::kOtherOkServer, "okserver.dll"},
    {Fixture::kOtherFailServer, "failserver.dll"},
};

const char kNotAModule[] = "This file is text, not a loadable module.\n";

} // namespace

const char kServerLibraryName[] = "serverlib.dll";
const char kFixtureGreeting[] = TAVRIN_FIXTURE_GREETING;

void PlaceFixture_(const char* file, int line, const fs::path& target, Fixture kind)
{
    fs::create_directories(target.parent_path());
    if (kind == Fixture::kTextFile) {
        WriteBytes(target, kNotAModule);
        return;
    }
    if (kind == Fixture::kFifo) {
        if (mkfifo(target.c_str(), 0644) != 0)
            ADD_FAILURE_AT(file, line) << "cannot make the named pipe " << target << ": " << strerror(errno);
        return;
    }
    if (kind == Fixture::kLinkToOkServer) {
        fs::create_symlink(fs::absolute(fs::path(g_config.fixtureDir) / "okserver.dll"), target);
        return;
    }
    if (kind == Fixture::kOtherBuild) {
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
    size_t dot = line.find('.');
    return !line.empty() && dot != std::string::npos && dot != 0 &&
           line.find('.', dot + 1) == std::string::npos;
}

namespace {

bool TakeOption(const char* arg, const char* name, std::string& value)
{
    size_t n = strlen(name);
    if (strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    value = arg + n + 1;
    return true;
}

} // namespace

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
    ::testing::InitGoogleTest(&argc, argv);
    std::string mode = "native";
    std::string bits = "32";
    for (int i = 1; i < argc; ++i) {
        if (!TakeOption(argv[i], "--mode", mode) && !TakeOption(argv[i], "--tool", g_config.tool) &&
            !TakeOption(argv[i], "--fixtures", g_config.fixtureDir) &&
            !TakeOption(argv[i], "--sample", g_config.sample) &&
            !TakeOption(argv[i], "--contact", g_config.contact) && !TakeOption(argv[i], "--bits", bits) &&
            !TakeOption(argv[i], "--store-tool", g_config.storeTool) &&
            !TakeOption(argv[i], "--other-tool", g_config.otherTool) &&
            !TakeOption(argv[i], "--other-fixtures", g_config.otherFixtureDir)) {
            fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    if ((mode != "native" && mode != "windows") || (bits != "32" && bits != "64") || g_config.tool.empty() ||
        g_config.fixtureDir.empty() || g_config.sample.empty() || (mode == "native" && g_config.storeTool.empty())) {
        fprintf(stderr,
                "usage: %s --mode=native|windows --tool=PATH --fixtures=DIR --sample=PATH --contact=TEXT"
                " [--store-tool=PATH] [--bits=32|64 --other-tool=PATH --other-fixtures=DIR]\n",
                argv[0]);
        return 2;
    }
    g_config.bits = bits == "64" ? 64 : 32;
    if (!g_config.otherTool.empty())
        g_config.otherTool = fs::absolute(g_config.otherTool).string();
    if (!g_config.otherFixtureDir.empty())
        g_config.otherFixtureDir = fs::absolute(g_config.otherFixtureDir).string();
    g_config.mode = mode == "windows" ? Mode::kWindows : Mode::kNative;
    g_config.tool = fs::absolute(g_config.tool).string();
    g_config.fixtureDir = fs::absolute(g_config.fixtureDir).string();
    g_config.sample = fs::absolute(g_config.sample).string();
    if (!g_config.storeTool.empty())
        g_config.storeTool = fs::absolute(g_config.storeTool).string();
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
