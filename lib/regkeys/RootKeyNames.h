/*
 * The names of the root keys, in one table: the predefined handle of
 * each, and the long and short names a path may begin with. Header-only,
 * so that the support library reads it on Windows too; where each root
 * lives in the Linux store is RootKeys.h's.
 */
#ifndef TAVRIN_REGKEYS_ROOTKEYNAMES_H
#define TAVRIN_REGKEYS_ROOTKEYNAMES_H

#include "lib/base/WinApi.h"
#include "lib/base/Visibility.h"

#include <stddef.h>

namespace rootkeys TAVRIN_HIDDEN {

struct RootKeyName {
    const char* name;       // as the registry editor writes it: "HKEY_LOCAL_MACHINE"
    const char* shortName;  // "HKLM", or null when the root has none
    HKEY hkey;              // the predefined handle
};

// Every root key: the five that are keys of their own first, in the
// order an export writes them, then HKEY_CLASSES_ROOT, a view of
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes. No name begins another.
const size_t kRootKeyCount = 6;
inline const RootKeyName kRootKeyNames[kRootKeyCount] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
    {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
    {"HKEY_USERS", "HKU", HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG},
    {"HKEY_DYN_DATA", nullptr, HKEY_DYN_DATA},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
};

}  // namespace rootkeys

#endif /* TAVRIN_REGKEYS_ROOTKEYNAMES_H */
