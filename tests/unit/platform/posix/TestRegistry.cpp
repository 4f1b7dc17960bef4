#include "unit/platform/TestRegistry.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testplatform {

namespace {

// One test at a time uses the scratch store.
std::string g_storeDir;
std::string g_previousStore;
bool g_hadStore = false;

} // namespace

bool UseScratchRegistry()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-winreg-XXXXXX").string();
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr)
        return false;
    g_storeDir = dir.data();
    const char* previous = getenv("TAVRIN_REGISTRY");
    g_hadStore = previous != nullptr;
    if (g_hadStore)
        g_previousStore = previous;
    setenv("TAVRIN_REGISTRY", (g_storeDir + "/registry.reg").c_str(), 1);
    return true;
}

void ReleaseScratchRegistry()
{
    if (g_hadStore)
        setenv("TAVRIN_REGISTRY", g_previousStore.c_str(), 1);
    else
        unsetenv("TAVRIN_REGISTRY");
    g_hadStore = false;
    if (g_storeDir.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(g_storeDir, ignored);
    g_storeDir.clear();
}

long ProcessId()
{
    return (long)getpid();
}

} // namespace testplatform
