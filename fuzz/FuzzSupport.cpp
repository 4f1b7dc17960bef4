/*
 * Stops the process on a broken rule, folds names, and sets up, fills and cleans up a temporary
 * registry store. UseFreshStore has to run before SeedValue, so that TAVRIN_REGISTRY already names
 * the new store when keys are made. EndEnumeration works directly on the memory tracker's list and
 * counters.
 */
#include "FuzzSupport.h"

#include "lib/sys/ZefMem.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace {

std::filesystem::path g_storeDir;

void RemoveStoreDir()
{
    // With an error_code a failed removal does not throw; an exception leaving an exit handler
    // would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(g_storeDir, ignored);
}

}  // namespace

void Require(bool holds, const char* rule)
{
    if (!holds) {
        fprintf(stderr, "rule broken: %s\n", rule);
        abort();
    }
}

std::string Fold(std::string_view name)
{
    std::string out(name);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    }
    return out;
}

void UseFreshStore()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr, "a fresh directory for the store can be made");
    g_storeDir = pattern;
    atexit(RemoveStoreDir);
    setenv("TAVRIN_REGISTRY", (g_storeDir / "registry.reg").c_str(), 1);
}

void EndEnumeration(RegEnumHandle* handle)
{
    // The tracking header lies directly before the record, so one header back from the handle is
    // the block to unlink and free.
    MemBlockHeader* header = (MemBlockHeader*)handle - 1;
    Require(g_memHead == header, "the record is the newest tracked block");
    RegCloseKey(handle->key);
    g_memHead = header->older;
    if (g_memHead != nullptr)
        g_memHead->newer = nullptr;
    g_memCount -= 1;
    g_memBytes -= header->dataSize;
    // Entries naming this block are cleared before it is freed, or they would be left dangling.
    for (MemRecentEntry& entry : g_memRecent) {
        if (entry.block == header)
            entry = MemRecentEntry{nullptr, nullptr};
    }
    free(header);
}

void SeedValue(HKEY root, const std::string& key, const char* valueName, DWORD type, const void* data,
               DWORD size)
{
    HKEY opened;
    Require(RegCreateKeyExA(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &opened, nullptr) == ERROR_SUCCESS,
            "a seed key can be made");
    Require(RegSetValueExA(opened, valueName, 0, type, (const BYTE*)data, size) == ERROR_SUCCESS,
            "a seed value can be set");
    RegCloseKey(opened);
}
