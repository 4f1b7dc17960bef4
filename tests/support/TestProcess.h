/*
 * A program run as a process, as its users run it: its environment, the
 * user it runs as, and what it wrote and how it ended.
 */
#ifndef TAVRIN_TESTS_SUPPORT_TESTPROCESS_H
#define TAVRIN_TESTS_SUPPORT_TESTPROCESS_H

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    bool started = false;
    int exitCode = -1;  // the exit status, or 128 + signal
    std::string out;    // empty when standard output went to a file
    std::string err;
};

// Who the child runs as. kUnprivileged drops to the user and group id
// kUnprivilegedId when the tests run as root, and changes nothing
// otherwise.
enum class User { kInvoker, kUnprivileged };

const unsigned kUnprivilegedId = 65534;  // nobody, nogroup

// The current environment with each NAME=value of overrides replacing
// its NAME, or added.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);

// Waits for the child pid: its exit status, or 128 + the signal that ended it.
int WaitExitCode(int pid);

// Runs argv[0] (searched on PATH) in cwd with env, standard input empty.
// Standard output goes to stdoutFile when one is named, else into the result.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::filesystem::path& cwd, const std::filesystem::path* stdoutFile = nullptr,
                         User user = User::kInvoker);

}  // namespace testsupport

#endif  // TAVRIN_TESTS_SUPPORT_TESTPROCESS_H
