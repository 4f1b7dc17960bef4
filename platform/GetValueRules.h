/*
 * How RegGetValueA hands out a value, for the registry functions of both
 * platforms (posix/Registry.cpp over the store, win32/RegistryText.cpp
 * over the system's wide functions), so that the one read of a sub-key's
 * value behaves alike on every build.
 *
 * The tool reads a server's path in one call per class, where an open, a
 * query and a close cost three; what it may read is what those three
 * gave it. So the sub-key is opened as the tool opens every key, asking
 * for full access (a process refused that is refused the read, as the
 * open refused it), and the data is handed out as RegQueryValueExA hands
 * it: as stored, a string without its terminator given without one, and
 * the data of a type the flags do not admit still in the buffer when it
 * fits, the status then ERROR_UNSUPPORTED_TYPE. No string is expanded, as
 * with RRF_NOEXPAND.
 */
#ifndef TAVRIN_PLATFORM_GETVALUERULES_H
#define TAVRIN_PLATFORM_GETVALUERULES_H

#include "Platform.h"
#include "lib/base/Visibility.h"

namespace getvalue TAVRIN_HIDDEN {

// What the open of the sub-key asks for.
const REGSAM kSubKeyAccess = KEY_ALL_ACCESS;

struct TypeFlag {
    DWORD type;
    DWORD flag;
};
// The restriction flag that admits each type; a type not here is admitted
// by RRF_RT_ANY alone.
const TypeFlag kTypeFlags[] = {
    {REG_NONE, RRF_RT_REG_NONE},         {REG_SZ, RRF_RT_REG_SZ},       {REG_EXPAND_SZ, RRF_RT_REG_EXPAND_SZ},
    {REG_BINARY, RRF_RT_REG_BINARY},     {REG_DWORD, RRF_RT_REG_DWORD}, {REG_MULTI_SZ, RRF_RT_REG_MULTI_SZ},
    {REG_QWORD, RRF_RT_REG_QWORD},
};

// Flags that name no type at all ask for nothing: ERROR_INVALID_PARAMETER.
inline bool AsksForAType(DWORD flags)
{
    return (flags & RRF_RT_ANY) != 0;
}

inline bool Admits(DWORD flags, DWORD type)
{
    if ((flags & RRF_RT_ANY) == RRF_RT_ANY)
        return true;
    for (const TypeFlag& t : kTypeFlags)
        if (t.type == type)
            return (flags & t.flag) != 0;
    return false;
}

// The status of a read whose data was handed out as RegQueryValueExA hands
// it (status its status): a type the flags do not admit turns it into
// ERROR_UNSUPPORTED_TYPE, the data still handed out.
inline LONG Restricted(DWORD flags, DWORD type, LONG status)
{
    return Admits(flags, type) ? status : ERROR_UNSUPPORTED_TYPE;
}

}  // namespace getvalue

#endif /* TAVRIN_PLATFORM_GETVALUERULES_H */
