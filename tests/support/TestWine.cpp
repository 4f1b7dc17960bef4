#include "TestWine.h"

namespace testsupport {

namespace {

const int kWineStartRetries = 2;

// What Wine's launcher says when it could not start the program, on
// standard error or, now and then, on standard output.
bool WineDidNotStart(const ProcessResult& result)
{
    const char said[] = "ShellExecuteEx failed";
    return result.started &&
           (result.err.find(said) != std::string::npos || result.out.find(said) != std::string::npos);
}

}  // namespace

std::vector<std::string> WineEnvironment(const std::string& prefix, const std::vector<std::string>& extra)
{
    std::vector<std::string> overrides = {"WINEPREFIX=" + prefix, "WINEDEBUG=-all",
                                          // No installer dialogs for .NET or HTML support.
                                          "WINEDLLOVERRIDES=mscoree,mshtml=",
                                          // Wine takes its ANSI code page from the locale;
                                          // the cases expect Windows-1252.
                                          "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    return EnvironmentWith(overrides);
}

std::string WinePath(const std::string& unixPath)
{
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

ProcessResult RunWine(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::filesystem::path& cwd, const std::filesystem::path* stdoutFile, User user)
{
    ProcessResult result = RunProcess(argv, env, cwd, stdoutFile, user);
    // On a busy machine Wine now and then fails to start the program.
    for (int retry = 0; retry < kWineStartRetries && WineDidNotStart(result); ++retry)
        result = RunProcess(argv, env, cwd, stdoutFile, user);
    return result;
}

}  // namespace testsupport
