/*
 * What the fuzz targets share: stopping on a broken rule, a registry store
 * of the target's own, and ending an enumeration that the library keeps
 * for the life of the process.
 */
#ifndef TAVRIN_FUZZ_SUPPORT_H
#define TAVRIN_FUZZ_SUPPORT_H

#include "lib/WinFile/WinRegistry.h"

#include <string>
#include <string_view>
#include <vector>

// Stops the run, so that libFuzzer saves the input, naming the rule that
// did not hold.
void Require(bool holds, const char* rule);

// The name as the models compare names: a-z upper-cased, nothing else. The
// models fold on their own rather than through the code they check.
std::string Fold(std::string_view name);

// The key at path below top in a model whose keys hold their sub-keys in
// subKeys by folded name (owning pointers), or null.
template <class Key>
Key* FindKey(Key* top, const std::vector<std::string>& path)
{
    Key* key = top;
    for (const std::string& name : path) {
        auto it = key->subKeys.find(Fold(name));
        if (it == key->subKeys.end())
            return nullptr;
        key = it->second.get();
    }
    return key;
}

// Points the registry layer at an empty store in a fresh directory, removed
// when the process ends; a fuzz run never touches the user's registry.
void UseFreshStore();

// The tool opens a few enumerations and lets them live until it ends; a
// fuzz run opens millions. This closes the key and gives the record back,
// so that memory and open keys stay flat over a long run. The record must
// be the newest tracked block.
void EndEnumeration(RegEnumHandle* handle);

// Creates the key and sets a value of it (valueName null: the default);
// stops the run when either fails.
void SeedValue(HKEY root, const std::string& key, const char* valueName, DWORD type, const void* data,
               DWORD size);

#endif  // TAVRIN_FUZZ_SUPPORT_H
