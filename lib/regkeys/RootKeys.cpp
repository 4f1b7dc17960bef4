/*
 * lib/regkeys/: the root keys and key paths of the registry, which the
 * store, the file format and the Win32 face share. Platform-neutral; it
 * may include the platform header (for HKEY) and lib/text/ only.
 *
 * The table of root keys; see RootKeys.h.
 */
#include "RootKeys.h"

#include "lib/text/AsciiFold.h"

namespace regdb {

const RootKey kRootKeys[kRootKeyCount] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", true},
    {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER, "HKEY_CURRENT_USER", true},
    {"HKEY_USERS", "HKU", HKEY_USERS, "HKEY_USERS", true},
    {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG", true},
    {"HKEY_DYN_DATA", nullptr, HKEY_DYN_DATA, "HKEY_DYN_DATA", true},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes", false},
};

const RootKey* RootKeyByName(std::string_view name)
{
    for (const RootKey& root : kRootKeys) {
        if (asciifold::EqualFolded(name, root.name) || (root.shortName && asciifold::EqualFolded(name, root.shortName)))
            return &root;
    }
    return nullptr;
}

const RootKey* RootKeyByHandle(HKEY hkey)
{
    for (const RootKey& root : kRootKeys)
        if (root.hkey == hkey)
            return &root;
    return nullptr;
}

}  // namespace regdb
