/*
 * Windows side: the registry's text as the tool and the support library
 * read it. Included by WinApi.h only; implemented by the platform layer
 * (platform/win32/RegistryText.cpp).
 *
 * The 8-bit registry functions hand over names and string data in the ANSI
 * code page, and a character the code page cannot hold comes out as a
 * look-alike ("best fit"): a key "Ωmega.Obj" reads as "Omega.Obj", a
 * server path "C:\Ωmega\x.dll" as "C:\Omega\x.dll", which names another
 * file. The tool and the library keep calling the 8-bit names; here those
 * names are taken over by functions of the same shapes that read through
 * the wide functions and convert exactly, putting "?" where the code page
 * has no character and telling PlatformRegistryTextExact so. They also
 * read the registry view that PlatformSelectRegistryView chose.
 *
 * Server modules write the registry as any server does, through the
 * system's own functions: they are built with TAVRIN_SERVER_MODULE.
 */
#ifndef TAVRIN_BASE_REGISTRYTEXT_H
#define TAVRIN_BASE_REGISTRYTEXT_H

#ifndef TAVRIN_SERVER_MODULE

#ifdef __cplusplus
extern "C" {
#endif

LONG WINAPI PlatformRegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM rights, PHKEY result);
LONG WINAPI PlatformRegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                     LPDWORD dataBytes);
LONG WINAPI PlatformRegGetValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                                 LPDWORD dataBytes);
LONG WINAPI PlatformRegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved,
                                  LPSTR classText, LPDWORD classChars, PFILETIME lastWrite);
LONG WINAPI PlatformRegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved,
                                  LPDWORD type, LPBYTE data, LPDWORD dataBytes);

#ifdef __cplusplus
}
#endif

#define RegOpenKeyExA PlatformRegOpenKeyExA
#define RegQueryValueExA PlatformRegQueryValueExA
#define RegGetValueA PlatformRegGetValueA
#define RegEnumKeyExA PlatformRegEnumKeyExA
#define RegEnumValueA PlatformRegEnumValueA

#endif /* TAVRIN_SERVER_MODULE */

#endif /* TAVRIN_BASE_REGISTRYTEXT_H */
