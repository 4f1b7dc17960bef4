/*
 * What the tests of tavrin-store share: the built command's path, running
 * a program as a process, directories and files of their own, their size,
 * and a read of the registry through the Win32 functions.
 */
#ifndef TAVRIN_TESTS_STORETOOL_H
#define TAVRIN_TESTS_STORETOOL_H

#include "Platform.h"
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

// Whether TAVRIN_LONG_TESTS asks for the loads at full size.
bool LongMode();

// The default value of HKCR\subKey, or the status that kept it from being read.
LONG ReadDefault(const std::string& subKey, std::string* text);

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
