/*
 * Carries the scratch directory and the saved environment value in two globals from set-up to
 * release, so one store can exist at a time.
 */
#include "unit/platform/TestRegistry.h"

#include "support/TestEnv.h"
#include "support/TestFiles.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace testplatform {

namespace {

// One test at a time uses the scratch store.
std::filesystem::path g_storeDir;
std::unique_ptr<testsupport::SavedEnv> g_savedStore;

} // namespace

bool UseScratchRegistry()
{
    g_storeDir = testsupport::MakeTempDir("tavrin-winreg");
    if (g_storeDir.empty())
        return false;
    g_savedStore.reset(new testsupport::SavedEnv("TAVRIN_REGISTRY"));
    g_savedStore->Set((g_storeDir / "registry.reg").string());
    return true;
}

void ReleaseScratchRegistry()
{
    // Restored before the directory is removed, so the variable does not name a deleted store. A
    // repeated call finds both globals empty.
    g_savedStore.reset();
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
