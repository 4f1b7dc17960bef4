/*
 * Key paths of the registry layer: key names separated by '\', as the
 * Win32 functions, the store's root table and registry editor files all
 * write them.
 */
#ifndef TAVRIN_REGKEYS_KEYPATH_H
#define TAVRIN_REGKEYS_KEYPATH_H

#include "lib/base/Visibility.h"

#include <stddef.h>

#include <string_view>

namespace regdb TAVRIN_HIDDEN {

// Longest key name, in characters, that a key may be created with.
const size_t kMaxKeyNameLength = 255;

// Deepest key, in levels below a root key, that may be made.
const size_t kMaxKeyDepth = 512;

// Calls visit(name) for each name of path in order, skipping empty ones
// (as after a doubled or trailing '\'). A visit that returns false stops
// the walk, and the result is then false.
template <typename Visit>
bool ForEachKeyName(std::string_view path, Visit visit)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start && !visit(path.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace regdb

#endif /* TAVRIN_REGKEYS_KEYPATH_H */
