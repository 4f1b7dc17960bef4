/*
 * The Win32 names that the project uses, declared for platforms without
 * Windows. Include WinApi.h, never this file.
 *
 * Only POSIX-side declarations may live here. Types keep the Windows widths
 * (DWORD is 32-bit unsigned, LONG and HRESULT 32-bit signed) and the
 * functions keep their Win32 names, parameter lists and C linkage, so a
 * server module written for Windows builds here unchanged and resolves
 * these functions from the tool that loads it.
 */
#ifndef TAVRIN_BASE_WINAPIPOSIX_H
#define TAVRIN_BASE_WINAPIPOSIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINAPI
#define STDAPICALLTYPE
#define WINAPIV
/* Default visibility keeps a symbol in the dynamic table even when the build hides the others;
   without it a loaded module could not bind to the function. */
#define PLATFORM_EXPORT __attribute__((visibility("default")))

/* Fixed-width types stand in for long, which is 64 bits wide on LP64 systems and would change
   structure layouts and the wrap-around of 32-bit arithmetic. */
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t HRESULT;
typedef int BOOL;
typedef unsigned int UINT;
typedef unsigned char BYTE;
typedef uint16_t WORD;
/* As wide as a pointer, so a handle or address survives the cast to an integer and back; DWORD
   would drop the upper half on a 64-bit build. */
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef void* LPVOID;
typedef void* PVOID;
typedef void* HANDLE;
typedef DWORD REGSAM;

/* A pointer to a structure that is only named here, so the compiler refuses an HKEY where an
   HINSTANCE is wanted. HANDLE, being void*, takes either without a cast. */
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
/* The parameter list is a placeholder: cast the pointer to the entry point's real signature before
   calling through it. */
typedef intptr_t (*FARPROC)(void);

/* Two 32-bit halves of one 64-bit count, put together as ((uint64_t)high << 32) | low. The
   structure is only 4-byte aligned, so don't read it through a uint64_t pointer. */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0
/* Counts the terminator, which leaves 259 characters for the path itself. */
#define MAX_PATH 260

/* Declares a server entry point the way the Windows headers' STDAPI does,
 * and puts it in the module's dynamic symbol table. */
#ifdef __cplusplus
#  define STDAPI extern "C" PLATFORM_EXPORT HRESULT STDAPICALLTYPE
#else
#  define STDAPI extern PLATFORM_EXPORT HRESULT STDAPICALLTYPE
#endif

#define S_OK ((HRESULT)0)
/* A success code although it is not S_OK: SUCCEEDED accepts it, while a comparison with S_OK does
   not. */
#define S_FALSE ((HRESULT)1)
/* The cast is what makes a failure negative: where long has 64 bits, 0x80004005L is a positive
   number, and as an HRESULT it becomes -2147467259. */
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define SELFREG_E_CLASS ((HRESULT)0x80040201L)
/* The inner cast matters for an unsigned argument: a DWORD holding 0x80004005 would otherwise
   compare as zero or more and pass for success. */
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
/* Zero and negative values pass through, so a value that is already a failing HRESULT stays as it
   is. ERROR_FILE_NOT_FOUND, 2, becomes 0x80070002. The argument is evaluated twice, so it must
   have no side effects. */
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) \
                       : ((HRESULT)(((x) & 0x0000FFFF) | (7 << 16) | 0x80000000)))

/* These statuses are not HRESULTs: failures are positive, so SUCCEEDED(ERROR_ACCESS_DENIED) is
   true. Compare with ERROR_SUCCESS, or convert with HRESULT_FROM_WIN32 first. */
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_FILENAME_EXCED_RANGE 206L
/* From an enumeration this still means that an entry exists at the index, so a loop must not take
   it for the end. */
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_BADDB 1009L
#define ERROR_KEY_DELETED 1018L
#define ERROR_UNSUPPORTED_TYPE 1630L

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

/* RegGetValueA's flags: the types it gives, and what it leaves alone. */
#define RRF_RT_REG_NONE 0x00000001
/* A mask bit, not the type's number: REG_SZ is 1 but its bit is 2. The bit is 1 << type only up to
   REG_DWORD; REG_MULTI_SZ is 7 and has 0x20, so a shift cannot derive the later ones. */
#define RRF_RT_REG_SZ 0x00000002
#define RRF_RT_REG_EXPAND_SZ 0x00000004
#define RRF_RT_REG_BINARY 0x00000008
#define RRF_RT_REG_DWORD 0x00000010
#define RRF_RT_REG_MULTI_SZ 0x00000020
#define RRF_RT_REG_QWORD 0x00000040
#define RRF_RT_ANY 0x0000ffff
/* Lies above the 16 type bits of RRF_RT_ANY, so it combines with any of them. Without it Windows
   expands a REG_EXPAND_SZ value and hands it over as a REG_SZ. */
#define RRF_NOEXPAND 0x10000000

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
/* READ_CONTROL with the query, enumerate and notify rights: 0x20000 + 0x1 + 0x8 + 0x10. */
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_EXECUTE KEY_READ
/* The four rights from DELETE to WRITE_OWNER give 0xF0000, the six key rights 0x3F. The WOW64 view
   bits are not among them and must be added separately. */
#define KEY_ALL_ACCESS 0xF003F

/* The predefined keys are marker values, never addresses to follow. Going through LONG
   sign-extends them, so on a 64-bit build this one is 0xFFFFFFFF80000000; a key built without that
   step would not compare equal. */
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000004))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))
#define HKEY_DYN_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000006))

#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOGPFAULTERRORBOX 0x0002
#define SEM_NOOPENFILEERRORBOX 0x8000

#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

/* Loader (posix/Loader.cpp). */
PLATFORM_EXPORT HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
PLATFORM_EXPORT HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
PLATFORM_EXPORT FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
PLATFORM_EXPORT BOOL WINAPI FreeLibrary(HMODULE hLibModule);
PLATFORM_EXPORT DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
PLATFORM_EXPORT BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);

/* Process and thread services (posix/System.cpp). */
PLATFORM_EXPORT DWORD WINAPI GetLastError(void);
PLATFORM_EXPORT void WINAPI SetLastError(DWORD dwErrCode);
PLATFORM_EXPORT UINT WINAPI SetErrorMode(UINT uMode);
PLATFORM_EXPORT void WINAPI Sleep(DWORD dwMilliseconds);
PLATFORM_EXPORT HRESULT WINAPI OleInitialize(LPVOID pvReserved);
PLATFORM_EXPORT void WINAPI OleUninitialize(void);
/* Formats as Windows does: at most 1024 characters, and "l" means 32 bits. */
PLATFORM_EXPORT int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
/* No ANSI code page here: no byte is ever a lead byte. */
PLATFORM_EXPORT BOOL WINAPI IsDBCSLeadByte(BYTE TestChar);
PLATFORM_EXPORT DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);

/* Registry (posix/Registry.cpp), backed by a text store. */
PLATFORM_EXPORT LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                          REGSAM samDesired, PHKEY phkResult);
/* The const applies to the pointer parameter, not to the structure it points to, because
   LPSECURITY_ATTRIBUTES is a typedef of a pointer. */
PLATFORM_EXPORT LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved,
                                            LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                            const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                            PHKEY phkResult, LPDWORD lpdwDisposition);
PLATFORM_EXPORT LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
PLATFORM_EXPORT LONG WINAPI RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags,
                                         LPDWORD pdwType, PVOID pvData, LPDWORD pcbData);
PLATFORM_EXPORT LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved,
                                           DWORD dwType, const BYTE* lpData, DWORD cbData);
/* lpcchName carries the buffer's capacity in and the name's length out, so set it again before
   each call. */
PLATFORM_EXPORT LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName,
                                          LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                                          LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
PLATFORM_EXPORT LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName,
                                          LPDWORD lpcchValueName, LPDWORD lpReserved,
                                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
PLATFORM_EXPORT LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
PLATFORM_EXPORT LONG WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
PLATFORM_EXPORT LONG WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
PLATFORM_EXPORT LONG WINAPI RegCloseKey(HKEY hKey);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_BASE_WINAPIPOSIX_H */
