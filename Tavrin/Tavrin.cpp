/*
 * The tool: console output and exit, the command line and the registration
 * run, and the registry lookup of objects by name.
 *
 * Single-threaded, straight through from TavrinMain to Quit. Every failure
 * prints one message through Print and ends the whole run through Quit;
 * file arguments handled before it stay handled.
 */
#include "Tavrin/Tavrin.h"

#include "lib/WinFile/WinRegistry.h"
#include "lib/sys/Elipsis.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef TAVRIN_VERSION_MAJOR
#define TAVRIN_VERSION_MAJOR 1
#endif
#ifndef TAVRIN_VERSION_MINOR
#define TAVRIN_VERSION_MINOR 2
#endif
#ifndef TAVRIN_CONTACT
#define TAVRIN_CONTACT "tavrin-maintainers@example.org"
#endif

int g_listMode = 0;
int g_findMode = 0;
int g_oleStarted = 0;
HMODULE g_module = nullptr;

const char kRegisterEntry[] = "DllRegisterServer";
const char kUnregisterEntry[] = "DllUnregisterServer";
const char kClassesRoot[] = "HKEY_LOCAL_MACHINE/SOFTWARE/Classes/";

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

const char kStatusSuccess[] =
    "OleName  = %s\nFilePath = %s\nCall     = %s()\nStatus   = Success.\n";
const char kStatusFailure[] =
    "OleName  = %s\nFilePath = %s\nCall     = %s()\nStatus   = Failure.\n";
const char kFindReport[] = "OleName  = %s\nFilePath = %s\nGuid     = %s\n";
const char kNotFound[] = "Object \"%s\" not found in registry.\n";
const char kNoInprocServer[] = "Object \"%s\" has no InprocServer32 entry in registry.\n";

typedef HRESULT(STDAPICALLTYPE* ServerEntryPoint)(void);

struct OptionRow {
    char letter;  // the option's second character, upper case
    void (*apply)(const char** entryPoint);
};

void SelectFind(const char**) { g_findMode = 1; }
void SelectList(const char**) { g_listMode = 1; }
void SelectUnregister(const char** entryPoint) { *entryPoint = kUnregisterEntry; }

const OptionRow kOptions[] = {
    {'F', SelectFind},
    {'L', SelectList},
    {'U', SelectUnregister},
};

const OptionRow* FindOption(char letter)
{
    if (letter >= 'a' && letter <= 'z')
        letter = (char)(letter - 'a' + 'A');
    for (const OptionRow& row : kOptions) {
        if (row.letter == letter)
            return &row;
    }
    return nullptr;
}

int HasModuleExtension(const char* filePath)
{
    PathParts parts;
    SplitPath(filePath, &parts);
    return AsciiEqualNoCase(parts.ext, ".dll") || AsciiEqualNoCase(parts.ext, ".ocx");
}

// A registry read that reports more than the array holds left no usable
// text behind.
int ReadFits(int size, int capacity)
{
    return size > 0 && size <= capacity;
}

/*
 * Under -u and -f the registry, not the command line, names the server.
 * Ends the process unless the object resolves and we are unregistering;
 * then filePath holds the registered server path.
 */
void ResolveRegisteredServer(const char* oleName, char* filePath, char* clsid, char* regPath)
{
    if (!FindObjectClsid(oleName, clsid, TAVRIN_TEXT_SIZE)) {
        Print(kNotFound, oleName);
        Quit(kExitSuccess);
    }
    // A ProgID whose CLSID could not be read leaves no CLSID text; going on
    // would look up whatever an earlier argument left in the array.
    if (clsid[0] == '\0') {
        Print(kNoInprocServer, filePath);
        Quit(kExitServerFailed);
    }
    SafeSprintf(TAVRIN_TEXT_SIZE, regPath,
                "HKEY_LOCAL_MACHINE/SOFTWARE/Classes/CLSID/%s/InprocServer32/", clsid);

    char argumentPath[TAVRIN_TEXT_SIZE];
    memcpy(argumentPath, filePath, TAVRIN_TEXT_SIZE);
    int size = RegReadString(regPath, filePath, TAVRIN_TEXT_SIZE);
    if (!ReadFits(size, TAVRIN_TEXT_SIZE)) {
        // A value too long for the array is never loaded; the message then
        // names the path made from the argument.
        if (size > TAVRIN_TEXT_SIZE)
            memcpy(filePath, argumentPath, TAVRIN_TEXT_SIZE);
        Print(kNoInprocServer, filePath);
        Quit(kExitServerFailed);
    }
    if (g_findMode) {
        Print(kFindReport, oleName, filePath, clsid);
        Quit(kExitSuccess);
    }
}

}  // namespace

// ------------------------------------------------------------ console output and exit

void Print(const char* format, ...)
{
    char result[TAVRIN_MESSAGE_SIZE];
    FORMAT_VARARGS(result, TAVRIN_MESSAGE_SIZE, format);
    fputs(result, stdout);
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

// ------------------------------------------------------------ command line and run

void TavrinMain(int argc, char** argv)
{
    const char* entryPoint = kRegisterEntry;
    const char* firstFile = nullptr;
    int firstIndex = ParseArgs(argc, argv, &entryPoint, &firstFile);

    if (g_listMode) {
        ListObjects();
        Quit(kExitSuccess);
    }
    if (!firstFile) {
        UsageError("No OCX name specified.");
        Quit(kExitUsage);
    }
    if (FAILED(OleInitialize(nullptr))) {
        Print("OleInitialize() failed.\n");
        Quit(kExitOleFailed);
    }
    g_oleStarted = 1;
    RunFiles(argc, argv, firstIndex, entryPoint);
    Quit(kExitSuccess);
}

int ParseArgs(int argc, char** argv, const char** entryPoint, const char** firstFile)
{
    if (argc <= 1)
        return 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!PlatformIsSwitchChar(arg[0])) {
            *firstFile = arg;
            return i;
        }
        // Only the second character counts: -uf is -u, -list is -l.
        const OptionRow* option = arg[1] ? FindOption(arg[1]) : nullptr;
        if (!option) {
            UsageError("Unrecognized flag: %s", arg);
            Quit(kExitUsage);
        }
        option->apply(entryPoint);
    }
    return argc;
}

void RunFiles(int argc, char** argv, int firstIndex, const char* entryPoint)
{
    char filePath[TAVRIN_TEXT_SIZE];
    char oleName[TAVRIN_TEXT_SIZE];
    char clsid[TAVRIN_TEXT_SIZE];
    char regPath[TAVRIN_TEXT_SIZE];
    char errorText[TAVRIN_ERROR_TEXT_SIZE];

    SetErrorMode(SEM_FAILCRITICALERRORS);
    for (int i = firstIndex; i < argc; ++i) {
        MakeFullPath(filePath, argv[i]);
        MakeOleName(oleName, argv[i]);

        if (entryPoint == kUnregisterEntry || g_findMode)
            ResolveRegisteredServer(oleName, filePath, clsid, regPath);

        g_module = LoadLibraryExA(filePath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if ((ULONG_PTR)g_module < 32) {
            wsprintfA(errorText, "0x%08lx", GetLastError());
            Print("LoadLibrary(\"%s\") failed.\nGetLastError returns %s.\n", filePath, errorText);
            Quit(kExitLoadFailed);
        }

        // Through a function type of no arguments: the export's real type is
        // only known to us by its name.
        ServerEntryPoint entry =
            (ServerEntryPoint)(void (*)(void))GetProcAddress(g_module, entryPoint);
        if (!entry) {
            if (HasModuleExtension(filePath)) {
                Print("%s was loaded, but the %s() entry point was not found.\n\n"
                      "%s may not be exported, or a corrupt version of %s may be in memory.\n",
                      filePath, entryPoint, entryPoint, filePath);
            } else {
                Print("%s was loaded, but the %s() entry point was not found.\n\n"
                      "%s does not appear to be a .DLL or .OCX file.\n",
                      filePath, entryPoint, filePath);
            }
            Quit(kExitNoEntryPoint);
        }

        if (FAILED(entry())) {
            Print(kStatusFailure, oleName, filePath, entryPoint);
            Quit(kExitServerFailed);
        }
        Print(kStatusSuccess, oleName, filePath, entryPoint);
    }
}

void MakeFullPath(char* destination, const char* argument)
{
    PathParts parts;
    SplitPath(argument, &parts);
    if (parts.dir[0] == '\0') {
        // Left empty when the current directory does not fit the part.
        char cwd[TAVRIN_PART_SIZE];
        DWORD len = GetCurrentDirectoryA(TAVRIN_PART_SIZE, cwd);
        if (len > 0 && len < TAVRIN_PART_SIZE)
            memcpy(parts.dir, cwd, len + 1);
        parts.drive[0] = '\0';
    }
    JoinPath(destination, TAVRIN_TEXT_SIZE, &parts);
}

void MakeOleName(char* destination, const char* argument)
{
    PathParts parts;
    SplitPath(argument, &parts);
    memcpy(destination, parts.name, strlen(parts.name) + 1);
}

// ------------------------------------------------------------ registered objects

int IsProgId(const char* name)
{
    const char* dot = strchr(name, '.');
    if (!dot || dot == name)
        return 0;
    return strchr(dot + 1, '.') == nullptr;
}

int FindObjectClsid(const char* oleName, char* clsid, int clsidSize)
{
    RegEnumHandle* handle = RegOpenEnum(kClassesRoot);
    size_t length = strlen(oleName);
    char name[TAVRIN_TEXT_SIZE];
    uint32_t flags = 0;

    while (RegEnumNext(handle, name, TAVRIN_TEXT_SIZE, &flags)) {
        // Sub-keys and values alike: a value name is tested like a key name.
        if (!IsProgId(name) || !AsciiEqualNoCaseN(name, oleName, length) || name[length] != '.')
            continue;
        char keyPath[TAVRIN_TEXT_SIZE];
        SafeSprintf(TAVRIN_TEXT_SIZE, keyPath, "%s%s/CLSID/", kClassesRoot, name);
        // Whatever the read leaves behind on failure is no CLSID.
        if (!ReadFits(RegReadString(keyPath, clsid, (uint32_t)clsidSize), clsidSize))
            clsid[0] = '\0';
        return 1;
    }
    return 0;
}

void ListObjects(void)
{
    RegEnumHandle* handle = RegOpenEnum(kClassesRoot);
    char name[TAVRIN_TEXT_SIZE];
    uint32_t flags = 0;
    while (RegEnumNext(handle, name, TAVRIN_TEXT_SIZE, &flags)) {
        if (IsProgId(name))
            printf("%s\n", name);
    }
}
