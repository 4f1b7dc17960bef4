/*
 * The one place the tool, the support library and the server modules get
 * operating-system names from. Nothing else includes <windows.h>,
 * <dlfcn.h> or the POSIX headers for loading or registry work.
 *
 * On Windows these are the SDK's own declarations. Elsewhere the Win32
 * names the project needs are declared by posix/Win32Api.h and provided by
 * the files in posix/, with the same shapes, so code written against this
 * header reads the same on both platforms.
 */
#ifndef TAVRIN_PLATFORM_H
#define TAVRIN_PLATFORM_H

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#  include <ole2.h>
#else
#  include "posix/Win32Api.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The separator that path joining puts between a directory and a name. */
extern const char kPlatformDirSeparator;

/* Non-zero when an argument that begins with c is an option. Windows takes
 * "-" and "/"; elsewhere "/" begins an absolute path, so only "-" counts. */
int PlatformIsSwitchChar(char c);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_PLATFORM_H */
