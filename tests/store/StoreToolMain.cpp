/*
 * The main of the tavrin-store tests and what they share; see StoreTool.h.
 * Arguments: --store-tool=<the built tavrin-store>, and --tool=<the built
 * tavrin> for the tests that run the tool itself (skipped without it).
 */
#include "StoreTool.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

namespace storetest {

std::string g_storeTool;
std::string g_tool;

Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
                   User user)
{
    return testsupport::RunProcess(argv, testsupport::EnvironmentWith(env), cwd, nullptr, user);
}

bool OnPath(const std::string& name)
{
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    return false;
}

}  // namespace storetest

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const char kOption[] = "--store-tool=";
    const char kToolOption[] = "--tool=";
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], kOption, sizeof kOption - 1) == 0)
            storetest::g_storeTool = storetest::fs::absolute(argv[i] + sizeof kOption - 1).string();
        if (strncmp(argv[i], kToolOption, sizeof kToolOption - 1) == 0)
            storetest::g_tool = storetest::fs::absolute(argv[i] + sizeof kToolOption - 1).string();
    }
    if (storetest::g_storeTool.empty()) {
        fprintf(stderr, "usage: %s --store-tool=<tavrin-store>\n", argv[0]);
        return 2;
    }
    return RUN_ALL_TESTS();
}
