/*
 * Where each root key lives in the Linux store, beside its names and
 * handle (RootKeyNames.h): five of them are stored keys, the children of
 * the store's hidden top; HKEY_CLASSES_ROOT is a view of
 * HKEY_LOCAL_MACHINE\SOFTWARE\Classes. A .reg section under a root lands
 * where the root lives.
 */
#ifndef TAVRIN_REGKEYS_ROOTKEYS_H
#define TAVRIN_REGKEYS_ROOTKEYS_H

#include "lib/base/WinApi.h"
#include "lib/base/Visibility.h"
#include "RootKeyNames.h"

#include <stddef.h>

#include <string_view>

namespace regdb TAVRIN_HIDDEN {

struct RootKey {
    const rootkeys::RootKeyName* key;  // its names and handle
    const char* storedPath;            // stored key names from the top, separated by '\'
    bool stored;                       // a child of the top itself (storedPath is one name)
};

// Every root key, in the order of rootkeys::kRootKeyNames.
using rootkeys::kRootKeyCount;
extern const RootKey kRootKeys[kRootKeyCount];

// Calls each(root, ordinal) for every stored root key, in table order, with
// ordinal counting them from 1, while each returns true; false when each
// stopped it.
template <typename Each>
bool ForEachStoredRootKey(Each each)
{
    size_t ordinal = 0;
    for (const RootKey& root : kRootKeys)
        if (root.stored && !each(root, ++ordinal))
            return false;
    return true;
}

// The root key that a long or short name stands for, compared without
// ASCII case; null when none does.
const RootKey* RootKeyByName(std::string_view name);

// The root key behind a predefined handle; null for any other handle.
const RootKey* RootKeyByHandle(HKEY hkey);

}  // namespace regdb

#endif /* TAVRIN_REGKEYS_ROOTKEYS_H */
