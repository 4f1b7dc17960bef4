/*
 * The tool's console: every message goes out through Print, a usage error
 * adds the usage text, and every ending of the run goes through Quit.
 * Nothing but Advise writes to standard error.
 */
#include "Tavrin/Tavrin.h"

#include "lib/sys/Elipsis.h"

#include <stdio.h>
#include <stdlib.h>

// The version is cmake/Version.cmake's and the address the build's
// TAVRIN_CONTACT: a build that does not pass them on makes no tool.
#if !defined(TAVRIN_VERSION_MAJOR) || !defined(TAVRIN_VERSION_MINOR) || !defined(TAVRIN_CONTACT)
#error "the build defines TAVRIN_VERSION_MAJOR, TAVRIN_VERSION_MINOR and TAVRIN_CONTACT"
#endif

int g_oleStarted = 0;
HMODULE g_module = nullptr;

namespace {

const char kUsageText[] =
    "\n\n"
    "Tavrin v%d.%04d\n"
    "Usage: Tavrin [-ufl] {file.[ocx|dll]}\n"
    "  -u - Unregister object. Can leave off file extension.\n"
    "  -f - Find path of registered object. Report guid also.\n"
    "  -l - List all registered objects.\n"
    "\n"
    "Example:\n"
    "  Tavrin -u hal.ocx\n"
    "finds the registry entry for hal.ocx, determines the full path\n"
    "of the hal.ocx file, and calls DllUnregisterServer on it.\n"
    "\n"
    "Email: %s\n";

}  // namespace

void Print(const char* format, ...)
{
    char result[TAVRIN_MESSAGE_SIZE];
    FORMAT_VARARGS(result, TAVRIN_MESSAGE_SIZE, format);
    fputs(result, stdout);
    // Out at once: a server that crashes, or writes to the same output
    // itself, must find every message before it already written.
    fflush(stdout);
}

void UsageError(const char* format, ...)
{
    char result[TAVRIN_MESSAGE_SIZE];
    FORMAT_VARARGS(result, TAVRIN_MESSAGE_SIZE, format);
    Print("%s", result);
    Print(kUsageText, TAVRIN_VERSION_MAJOR, TAVRIN_VERSION_MINOR, TAVRIN_CONTACT);
}

void Quit(int code)
{
    if (g_module)
        FreeLibrary(g_module);
    if (g_oleStarted)
        OleUninitialize();
    exit(code);
}

void Advise(const char* format, ...)
{
    char result[TAVRIN_MESSAGE_SIZE];
    FORMAT_VARARGS(result, TAVRIN_MESSAGE_SIZE, format);
    fputs(result, stderr);
    fflush(stderr);
}

