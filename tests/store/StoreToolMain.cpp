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

// main fills these before the cases run, and an option that was not given leaves its string empty.
// The paths are absolute because RunProgram starts programs in a directory other than the one the
// tests were started from.
std::string g_storeTool;
std::string g_tool;
std::string g_sample;

bool LongMode()
{
    const char* v = getenv("TAVRIN_LONG_TESTS");
    // Unset, empty and exactly "0" mean no; anything else, "no" or "00" included, means yes.
    return v && *v && strcmp(v, "0") != 0;
}

LONG ReadDefault(const std::string& subKey, std::string* text)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key);
    if (status)
        return status;
    char buffer[1024];
    DWORD size = sizeof buffer;
    // The call is given the buffer's size and reports the value's. A value of more than 1024 bytes
    // comes back as an error status, and text then stays as the caller had it.
    status = RegQueryValueExA(key, nullptr, nullptr, nullptr, (BYTE*)buffer, &size);
    RegCloseKey(key);
    // The size counts the terminating NUL, which is dropped: "abc" is read as 4 bytes and gives 3.
    // A value of no bytes would wrap around at size - 1, so it is taken as empty.
    if (!status)
        text->assign(buffer, size ? size - 1 : 0);
    return status;
}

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
    // Empty entries of PATH are passed over, so the current directory is not searched in their
    // place.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    return false;
}

}  // namespace storetest

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // ctest lists the cases without the options that running them needs.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    const struct {
        const char* option;
        std::string* value;
    } kOptions[] = {
        {"--store-tool=", &storetest::g_storeTool},
        {"--tool=", &storetest::g_tool},
        {"--sample=", &storetest::g_sample},
    };
    for (int i = 1; i < argc; i++)
        for (const auto& o : kOptions)
            if (strncmp(argv[i], o.option, strlen(o.option)) == 0)
                *o.value = storetest::fs::absolute(argv[i] + strlen(o.option)).string();
    // Only the command itself is required. Without it the run ends here with 2, before a case
    // could try to start an empty path.
    if (storetest::g_storeTool.empty()) {
        fprintf(stderr, "usage: %s --store-tool=<tavrin-store> [--tool=<tavrin> --sample=<server>]\n", argv[0]);
        return 2;
    }
    return RUN_ALL_TESTS();
}
