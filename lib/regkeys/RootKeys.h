/*
 * lib/regkeys/: the root keys and key paths of the registry, which the
 * store, the file format and the Win32 face share. Platform-neutral; it
 * may include the platform header (for HKEY) and lib/text/ only.
 *
 * The root keys of the registry layer, in one table: the predefined
 * handles a caller passes, the names a .reg section may begin with (long
 * and short), and where each lives in the store. Five of them are stored
 * keys, the children of the store's hidden top; HKEY_CLASSES_ROOT is a
 * view of HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
 */
#ifndef TAVRIN_REGKEYS_ROOTKEYS_H
#define TAVRIN_REGKEYS_ROOTKEYS_H

#include "Platform.h"

#include <stddef.h>

#include <string_view>

namespace regdb __attribute__((visibility("hidden"))) {

struct RootKey {
    const char* name;        // as the registry editor writes it: "HKEY_LOCAL_MACHINE"
    const char* shortName;   // "HKLM", or null when the root has none
    HKEY hkey;               // the predefined handle
    const char* storedPath;  // stored key names from the top, separated by '\'
    bool stored;             // a child of the top itself (storedPath is one name)
};

// Every root key: the five stored ones first, in the order an export
// writes them, then the views.
const size_t kRootKeyCount = 6;
extern const RootKey kRootKeys[kRootKeyCount];

// The root key that a long or short name stands for, compared without
// ASCII case; null when none does.
const RootKey* RootKeyByName(std::string_view name);

// The root key behind a predefined handle; null for any other handle.
const RootKey* RootKeyByHandle(HKEY hkey);

}  // namespace regdb

#endif /* TAVRIN_REGKEYS_ROOTKEYS_H */
