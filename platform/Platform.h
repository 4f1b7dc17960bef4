/*
 * The one place the tool and the server modules get operating-system
 * services from. Nothing else includes <dlfcn.h> or the POSIX headers for
 * loading or registry work, and nothing but lib/base/WinApi.h includes
 * <windows.h>.
 *
 * The Win32 names come from lib/base/WinApi.h, which this header includes:
 * on Windows the SDK's own declarations; elsewhere declared with the same
 * shapes and provided by the files in posix/, so code written against
 * this header reads the same on both platforms. The services below are
 * the layer's own, on both.
 */
#ifndef TAVRIN_PLATFORM_H
#define TAVRIN_PLATFORM_H

#include "lib/base/WinApi.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The settings a run makes for its whole process, first thing: on Linux
 * the registry store's; Windows has none. */
void PlatformStartProcess(void);

/* The separator that path joining puts between a directory and a name. */
extern const char kPlatformDirSeparator;

/* Non-zero when an argument that begins with c is an option. Windows takes
 * "-" and "/"; elsewhere "/" begins an absolute path, so only "-" counts. */
int PlatformIsSwitchChar(char c);

/* Whether the file argument argument, argv[index], is the name the user
 * gave, byte for byte. On Windows the 8-bit arguments are the wide command
 * line in the ANSI code page, and a character that the code page cannot
 * hold arrives best-fit converted (a Greek capital omega as "O"); then 0 is
 * returned and shown receives the name with each such character as "?",
 * cut to shownSize - 1 and terminated. Elsewhere the arguments are the
 * bytes the user gave, and the answer is always 1. */
int PlatformArgumentIsExact(int index, const char* argument, char* shown, size_t shownSize);

/* The bitness of this build: 32 or 64. */
int PlatformBuildBits(void);

/* The bitness of the module image at path, read from its header (the PE
 * machine type on Windows): 32 or 64, or 0 when the file cannot be read as
 * an image of a known machine. */
int PlatformImageBits(const char* path);

/* Non-zero when the InprocServer32 key of the CLSID exists in the registry
 * view of the other bitness (on Windows the 32-bit or the 64-bit view of
 * HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID). Where the registry has one
 * view, 0. */
int PlatformOtherViewHasServer(const char* clsid);

/* Selects the registry view that the registry calls of this process read:
 * other non-zero for the view of the other bitness (on Windows the 32-bit
 * view from a 64-bit process, the 64-bit view from a 32-bit one under
 * WOW64), 0 for the process's own. Returns non-zero when the view asked
 * for exists; where the registry has one view, selecting the other one
 * returns 0 and changes nothing. */
int PlatformSelectRegistryView(int other);

/* Non-zero when the name or string data that the last registry read of
 * this process gave back (RegEnumKeyExA, RegEnumValueA, RegQueryValueExA)
 * is the stored text itself. On Windows the 8-bit forms give the text in
 * the ANSI code page, with "?" for each character the code page cannot
 * hold, never a look-alike; such a text names nothing, and 0 is returned
 * until the next read. Elsewhere the text is always the stored bytes. */
int PlatformRegistryTextExact(void);

/* Non-zero once a registry call of this process has failed because the
 * registry itself could not be read: on Linux the store busy past its
 * wait, damaged, not a store, or failing to read. Not for a missing key, a
 * missing or empty store, or a refused right. A lookup that found nothing
 * then proves nothing. The layer has said what is wrong on standard error
 * by then. On Windows 0. */
int PlatformRegistryFailed(void);

/* What a path names, as far as reading it goes. */
enum PlatformFileKind {
    kPlatformFileMissing = 0,  /* nothing there, or a directory on the way missing */
    kPlatformFileRegular,      /* a file that can be opened for reading */
    kPlatformFileDirectory,
    kPlatformFileDenied,       /* there, but this user may not read it */
    kPlatformFileOther,        /* a device, pipe or socket */
};
enum PlatformFileKind PlatformPathKind(const char* path);

/* The directories the loader searches for a module's dependencies after
 * the directory of the module loaded with LOAD_WITH_ALTERED_SEARCH_PATH,
 * in its order: the system directory, the Windows directory, the current
 * directory, then each directory of PATH. Writes the index-th into out
 * (outSize characters with the NUL) and returns 1; 0 past the last, and
 * for one that does not fit. Where modules name their dependencies
 * otherwise, there are none. */
int PlatformLoaderSearchDir(int index, char* out, size_t outSize);

/* Non-zero when the loader takes the module name (a file name) from its
 * own list of known modules rather than from the search directories. */
int PlatformIsKnownModule(const char* name);

/* The loader's own words for the last load of this thread that failed,
 * when it has any (dlerror()'s text); else "". */
const char* PlatformLoadErrorText(void);

/* The file name under which the build of bits ships. */
const char* PlatformBuildName(int bits);

/* Names the builds of the two bitnesses for PlatformBuildName and
 * PlatformRunOtherBuild, for a command that ships beside the tool under
 * names of its own; until then they are the tool's. */
void PlatformNameBuilds(const char* build32, const char* build64);

/* Runs the build of the other bitness when it lies beside this tool's own
 * executable, with the options argv[1] to argv[optionEnd - 1] and the one
 * file argument file, on this process's standard handles, and waits for
 * it. Returns its exit code; -1 when no such build is there or it cannot
 * be started. Only a 64-bit build has one beside it. */
int PlatformRunOtherBuild(char** argv, int optionEnd, const char* file);

/* A server's self-registration entry point: no arguments, an HRESULT. */
typedef HRESULT(STDAPICALLTYPE* PlatformEntryPoint)(void);

/* Calls entry, the export entryName of the server file filePath, under a
 * crash guard. Should the server crash in it (a fault, an exception that
 * nothing caught, abort), standard error gets lines beginning "tavrin: "
 * that name the file, the entry point, what happened and where, standard
 * output keeps what was written before, and the process ends as a crashed
 * process does: no dialog, no debugger, and the exit status the system
 * gives such a process (on Windows the exception code, elsewhere the
 * signal). The guard is only in place for the call; both texts must stay
 * valid until it returns. */
HRESULT PlatformCallEntryPoint(PlatformEntryPoint entry, const char* filePath, const char* entryName);

/* What the crash guard runs before it ends a crashed process, once, after
 * its lines on standard error: for a caller that has made something for
 * the call that must not outlive the process. The default does nothing.
 * Elsewhere than Windows it runs in a signal handler, so it may only make
 * async-signal-safe calls; on Windows it runs in the exception filter,
 * after a stack overflow on a thread of its own. */
typedef void (*PlatformCrashCleanup)(void);

/* Sets the crash guard's cleanup; null puts the default back. */
void PlatformSetCrashCleanup(PlatformCrashCleanup cleanup);

/* The system's own text for code (an HRESULT, or a Win32 error code), in
 * out, cut to outSize - 1 and terminated, without a closing period or line
 * end. Returns its length; 0 where the system has none (always, where
 * there is no such system text). */
size_t PlatformSystemMessage(DWORD code, char* out, size_t outSize);

/* On Windows 1 when this process runs elevated (its token has the
 * administrator rights), 0 when it does not, -1 when that cannot be told.
 * Elsewhere -1: there the store's file rights decide (see below). */
int PlatformProcessElevated(void);

/* Non-zero when the registry cannot be changed by this process although
 * another user could change it: on Linux the registry store that this
 * process uses is not writable for it. store then receives the store's
 * path and owner the name of the user who may change it (the owner of the
 * store, or of the directory it would be made in), each cut to its size
 * - 1 and terminated. On Windows, where the rights are the token's, 0. */
int PlatformRegistryWriteRefused(char* store, size_t storeSize, char* owner, size_t ownerSize);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_PLATFORM_H */
