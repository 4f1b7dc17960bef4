/*
 * Windows programs run under Wine, as the suites that drive the Windows
 * builds run them: the prefix's environment, paths as the program sees
 * them, and a start that Wine itself fumbled tried again.
 */
#ifndef TAVRIN_TESTS_SUPPORT_TESTWINE_H
#define TAVRIN_TESTS_SUPPORT_TESTWINE_H

#include "TestProcess.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The current environment for Wine in prefix: no installer dialogs, no
// debugging chatter, the ANSI code page Windows-1252; plus extra.
std::vector<std::string> WineEnvironment(const std::string& prefix, const std::vector<std::string>& extra = {});

// A Unix path as a Windows program sees it, on Wine's default Z: drive.
std::string WinePath(const std::string& unixPath);

// RunProcess for a command that starts with "wine", run again (twice at
// most) when Wine could not start the program at all: it never ran, so a
// second start changes nothing that the caller looks at.
ProcessResult RunWine(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::filesystem::path& cwd, const std::filesystem::path* stdoutFile = nullptr,
                      User user = User::kInvoker);

}  // namespace testsupport

#endif  // TAVRIN_TESTS_SUPPORT_TESTWINE_H
