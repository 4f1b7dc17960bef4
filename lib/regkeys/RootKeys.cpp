/*
 * The table of root keys; see RootKeys.h.
 */
#include "RootKeys.h"

#include "lib/text/AsciiFold.h"

namespace regdb {

using rootkeys::kRootKeyNames;

// Row i must point at kRootKeyNames[i]; the one unstored row comes last, so ForEachStoredRootKey
// numbers the others 1 to 5.
const RootKey kRootKeys[kRootKeyCount] = {
    {&kRootKeyNames[0], "HKEY_LOCAL_MACHINE", true},
    {&kRootKeyNames[1], "HKEY_CURRENT_USER", true},
    {&kRootKeyNames[2], "HKEY_USERS", true},
    {&kRootKeyNames[3], "HKEY_CURRENT_CONFIG", true},
    {&kRootKeyNames[4], "HKEY_DYN_DATA", true},
    {&kRootKeyNames[5], "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes", false},
};

const RootKey* RootKeyByName(std::string_view name)
{
    // The null test is for HKEY_DYN_DATA, which has no short name to compare.
    for (const RootKey& root : kRootKeys) {
        if (asciifold::EqualFolded(name, root.key->name) ||
            (root.key->shortName && asciifold::EqualFolded(name, root.key->shortName)))
            return &root;
    }
    return nullptr;
}

const RootKey* RootKeyByHandle(HKEY hkey)
{
    // Matches the handle's value alone, so HKEY_CLASSES_ROOT yields its own view row, not
    // HKEY_LOCAL_MACHINE's.
    for (const RootKey& root : kRootKeys)
        if (root.key->hkey == hkey)
            return &root;
    return nullptr;
}

}  // namespace regdb
