/*
 * What the tests of tavrin-store share: the built command's path, running
 * a program as a process, and directories and files of their own.
 */
#ifndef TAVRIN_TESTS_STORETOOL_H
#define TAVRIN_TESTS_STORETOOL_H

#include "support/TestBytes.h"
#include "support/TestFiles.h"
#include "support/TestProcess.h"

#include <filesystem>
#include <string>
#include <vector>

namespace storetest {

namespace fs = std::filesystem;

extern std::string g_storeTool;  // --store-tool=
extern std::string g_tool;       // --tool=, the tool; empty when not given
extern std::string g_sample;     // --sample=, the sample server the tool registers; empty when not given

using Outcome = testsupport::ProcessResult;
using testsupport::kUnprivilegedId;
using testsupport::User;

// Runs argv[0] (searched on PATH) in cwd, with the current environment and
// each NAME=value of env replacing its NAME or added; standard input empty.
Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
                   User user = User::kInvoker);

// Whether a program of that name is on PATH.
bool OnPath(const std::string& name);

using testsupport::HexList;
using testsupport::ReadBytes;
using testsupport::Sz;
using testsupport::TempDir;
using testsupport::Utf16Le;
using testsupport::Utf8FromUtf16Le;
using testsupport::WithCrLf;
using testsupport::WriteBytes;

}  // namespace storetest

#endif  // TAVRIN_TESTS_STORETOOL_H
