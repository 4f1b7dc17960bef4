/*
 * lib/base/: the words that every other folder is written in, below
 * everything else of the project and including nothing of it.
 *
 * The Win32 vocabulary: the types, statuses, predefined keys and function
 * declarations that the library, the store, the file format, the platform
 * layer and the server modules share. On Windows these are the SDK's own,
 * with the tool's 8-bit registry reads taken over (RegistryText.h); on
 * other platforms WinApiPosix.h declares them with the same shapes, and
 * the platform layer (platform/posix/) provides the functions. What the
 * platform layer offers beyond the Win32 names is platform/Platform.h's.
 */
#ifndef TAVRIN_BASE_WINAPI_H
#define TAVRIN_BASE_WINAPI_H

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#  include <ole2.h>
#  include "RegistryText.h"
#else
#  include "WinApiPosix.h"
#endif

#endif /* TAVRIN_BASE_WINAPI_H */
