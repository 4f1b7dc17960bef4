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
#include "lib/text/AsciiFold.h"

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
const char kClsidRoot[] = "HKEY_LOCAL_MACHINE/SOFTWARE/Classes/CLSID/";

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
// The default value of a CLSID's InprocServer32 key: the server's path.
const char kServerPathFormat[] = "HKEY_LOCAL_MACHINE/SOFTWARE/Classes/CLSID/%s/InprocServer32/";
const char kLoadFailed[] = "LoadLibrary(\"%s\") failed.\nGetLastError returns %s.\n";

// Standard error only, so that standard output stays as it always reads:
// what to run instead when the other bitness's build is not at hand.
const char kOtherBitsModule[] = "%s is a %d-bit module; run the %d-bit build, %s, for it.\n";
const char kOtherBitsRegistration[] =
    "Object \"%s\" is registered for %d-bit servers; run the %d-bit build, %s, for it.\n";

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
    letter = asciifold::FoldChar(letter);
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

int OtherBits(void)
{
    return PlatformBuildBits() == 64 ? 32 : 64;
}

// Writes to standard error, at once.
void Advise(const char* format, ...)
{
    char result[TAVRIN_MESSAGE_SIZE];
    FORMAT_VARARGS(result, TAVRIN_MESSAGE_SIZE, format);
    fputs(result, stderr);
    fflush(stderr);
}

[[noreturn]] void LoadFailed(const char* shownPath, DWORD code)
{
    char errorText[TAVRIN_ERROR_TEXT_SIZE];
    wsprintfA(errorText, "0x%08lx", code);
    Print(kLoadFailed, shownPath, errorText);
    Quit(kExitLoadFailed);
}

// The file argument argv[index] as the user gave it, in the options
// argv[1] to argv[optionEnd - 1].
struct FileArgument {
    char** argv;
    int optionEnd;
    int index;
};

/*
 * Hands a file of the other bitness to that bitness's build, when it lies
 * beside this one. Its output is the tool's own, so ours is out first. A
 * failure there ends the run with its code, and so does a find report,
 * which ends every run. Returns 1 when the next file is to follow, 0 when
 * there is no such build here.
 */
int HandOff(const FileArgument& file)
{
    fflush(stdout);
    int code = PlatformRunOtherBuild(file.argv, file.optionEnd, file.argv[file.index]);
    if (code < 0)
        return 0;
    if (code != kExitSuccess || g_findMode)
        Quit(code);
    return 1;
}

// A registration that only the other bitness's view holds, found there by
// its server's file name; clsid receives its CLSID.
int FindServerClsidInOtherView(const char* oleName, char* clsid)
{
    if (!PlatformSelectRegistryView(1))
        return 0;
    int found = FindServerClsid(oleName, clsid, TAVRIN_TEXT_SIZE);
    PlatformSelectRegistryView(0);
    return found;
}

// Nothing in the registry names the object. That is only an answer when
// the registry could be read; otherwise the layer has said why on
// standard error, and the run fails.
[[noreturn]] void NotRegistered(const char* oleName)
{
    if (PlatformRegistryFailed())
        Quit(kExitServerFailed);
    Print(kNotFound, oleName);
    Quit(kExitSuccess);
}

[[noreturn]] void NoInprocServer(const char* filePath)
{
    Print(kNoInprocServer, filePath);
    Quit(kExitServerFailed);
}

/*
 * Under -u and -f the registry, not the command line, names the server:
 * the CLSID of the object's ProgID, else the first CLSID whose server file
 * has the object's name. Ends the process unless the object resolves and
 * we are unregistering; then filePath holds the registered server path and
 * 1 is returned. A registration of the other bitness's view that its build
 * handled returns 0: nothing is left to load here.
 */
int ResolveRegisteredServer(const FileArgument& file, const char* oleName, char* filePath, char* clsid,
                            char* regPath)
{
    if (!FindObjectClsid(oleName, clsid, TAVRIN_TEXT_SIZE) && !FindServerClsid(oleName, clsid, TAVRIN_TEXT_SIZE)) {
        if (!FindServerClsidInOtherView(oleName, clsid))
            NotRegistered(oleName);
        if (HandOff(file))
            return 0;
        Advise(kOtherBitsRegistration, oleName, OtherBits(), OtherBits(), PlatformBuildName(OtherBits()));
        NoInprocServer(filePath);
    }
    // A ProgID whose CLSID could not be read leaves no CLSID text; going on
    // would look up whatever an earlier argument left in the array.
    if (clsid[0] == '\0')
        NoInprocServer(filePath);
    SafeSprintf(TAVRIN_TEXT_SIZE, regPath, kServerPathFormat, clsid);

    char argumentPath[TAVRIN_TEXT_SIZE];
    memcpy(argumentPath, filePath, TAVRIN_TEXT_SIZE);
    int size = RegReadString(regPath, filePath, TAVRIN_TEXT_SIZE);
    int exact = PlatformRegistryTextExact();
    if (!ReadFits(size, TAVRIN_TEXT_SIZE)) {
        // A value too long for the array is never loaded; the message then
        // names the path made from the argument.
        if (size > TAVRIN_TEXT_SIZE)
            memcpy(filePath, argumentPath, TAVRIN_TEXT_SIZE);
        if (PlatformOtherViewHasServer(clsid)) {
            if (HandOff(file))
                return 0;
            Advise(kOtherBitsRegistration, oleName, OtherBits(), OtherBits(), PlatformBuildName(OtherBits()));
        }
        NoInprocServer(filePath);
    }
    if (g_findMode) {
        Print(kFindReport, oleName, filePath, clsid);
        Quit(kExitSuccess);
    }
    // A path the code page cannot hold names no file we could load, and
    // its look-alike would be another file.
    if (!exact)
        LoadFailed(filePath, ERROR_INVALID_NAME);
    return 1;
}

// A path without a directory (the current directory did not fit its part)
// names a file in the current directory, and is loaded as one there: the
// loader's search path would supply any other file of that name.
void MakeLoadPath(char* loadPath, const char* filePath)
{
    PathParts parts;
    SplitPath(filePath, &parts);
    if (parts.drive[0] != '\0' || parts.dir[0] != '\0') {
        memcpy(loadPath, filePath, strlen(filePath) + 1);
        return;
    }
    const char here[3] = {'.', kPlatformDirSeparator, '\0'};
    SafeSprintf(TAVRIN_TEXT_SIZE, loadPath, "%s%s", here, filePath);
}

// The object name of a text the ANSI code page held, with "?" where it
// had no character, is the one the user gave when it equals the 8-bit
// argument's and has no "?" of its own.
int ObjectNameIsExact(const char* argument, const char* shown)
{
    char given[TAVRIN_TEXT_SIZE];
    char held[TAVRIN_TEXT_SIZE];
    MakeOleName(given, argument);
    MakeOleName(held, shown);
    return strcmp(given, held) == 0 && strchr(held, '?') == nullptr;
}

// Ends the run when argv[index] cannot be taken as the file it names:
// a name the ANSI code page cannot hold, or a part too long for its array.
// Cut or converted, either would name some other file. Under -u and -f
// only the object name is taken from the argument, so only it must be
// held; the rest then shows "?" where the code page has no character.
// Returns the text the file path and the object name are made from.
const char* FaithfulArgument(const FileArgument& file, int lookup, char* shown, char* filePath)
{
    const char* argument = file.argv[file.index];
    if (!PlatformArgumentIsExact(file.index, argument, shown, TAVRIN_TEXT_SIZE)) {
        if (lookup && PathPartsFit(shown) && PathPartsFit(argument) && ObjectNameIsExact(argument, shown))
            return shown;
        if (PathPartsFit(shown))
            MakeFullPath(filePath, shown);
        else
            SafeSprintf(TAVRIN_TEXT_SIZE, filePath, "%s", shown);
        LoadFailed(filePath, ERROR_INVALID_NAME);
    }
    if (!PathPartsFit(argument))
        LoadFailed(argument, ERROR_FILENAME_EXCED_RANGE);
    return argument;
}

}  // namespace

// ------------------------------------------------------------ console output and exit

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

// ------------------------------------------------------------ command line and run

void TavrinMain(int argc, char** argv)
{
    const char* entryPoint = kRegisterEntry;
    const char* firstFile = nullptr;
    int firstIndex = ParseArgs(argc, argv, &entryPoint, &firstFile);

    if (g_listMode) {
        ListObjects();
        // A list of a registry that could not be read is no list.
        Quit(PlatformRegistryFailed() ? kExitServerFailed : kExitSuccess);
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
    char loadPath[TAVRIN_TEXT_SIZE];
    char oleName[TAVRIN_TEXT_SIZE];
    char clsid[TAVRIN_TEXT_SIZE];
    char regPath[TAVRIN_TEXT_SIZE];
    char shown[TAVRIN_TEXT_SIZE];

    SetErrorMode(SEM_FAILCRITICALERRORS);
    const int lookup = entryPoint == kUnregisterEntry || g_findMode;
    for (int i = firstIndex; i < argc; ++i) {
        const FileArgument file = {argv, firstIndex, i};
        const char* argument = FaithfulArgument(file, lookup, shown, filePath);
        MakeFullPath(filePath, argument);
        MakeOleName(oleName, argument);

        if (lookup) {
            if (!ResolveRegisteredServer(file, oleName, filePath, clsid, regPath))
                continue;
            // The registry's path is used as it stands, bare names too:
            // a server registered by name alone lives on the search path.
            memcpy(loadPath, filePath, strlen(filePath) + 1);
        } else {
            MakeLoadPath(loadPath, filePath);
        }

        g_module = LoadLibraryExA(loadPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if ((ULONG_PTR)g_module < 32) {
            DWORD error = GetLastError();
            // Only the image's own header tells a module of the other
            // bitness from a damaged one; the error code is the same.
            int bits = PlatformImageBits(loadPath);
            if (bits != 0 && bits != PlatformBuildBits()) {
                if (HandOff(file))
                    continue;
                Advise(kOtherBitsModule, filePath, bits, bits, PlatformBuildName(bits));
            }
            LoadFailed(filePath, error);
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
        // A name the code page could not hold is not the stored one.
        if (!PlatformRegistryTextExact() || !IsProgId(name) || !AsciiEqualNoCaseN(name, oleName, length) ||
            name[length] != '.')
            continue;
        char keyPath[TAVRIN_TEXT_SIZE];
        SafeSprintf(TAVRIN_TEXT_SIZE, keyPath, "%s%s/CLSID/", kClassesRoot, name);
        // Whatever the read leaves behind on failure is no CLSID.
        if (!ReadFits(RegReadString(keyPath, clsid, (uint32_t)clsidSize), clsidSize) ||
            !PlatformRegistryTextExact())
            clsid[0] = '\0';
        return 1;
    }
    return 0;
}

int IsServerOf(const char* serverPath, const char* oleName)
{
    // As in a ProgID, the object name is what comes before a dot.
    if (oleName[0] == '\0' || strchr(oleName, '.'))
        return 0;
    const char* begin = serverPath;
    const char* end = serverPath + strlen(serverPath);
    if (begin < end && *begin == '"')
        ++begin;
    if (end > begin && end[-1] == '"')
        --end;
    const char* extension = nullptr;
    for (const char* p = begin; p < end; ++p) {
        if (*p == '\\' || *p == '/') {
            begin = p + 1;
            extension = nullptr;
        } else if (*p == '.') {
            extension = p;
        }
    }
    if (extension)
        end = extension;
    size_t length = strlen(oleName);
    return (size_t)(end - begin) == length && AsciiEqualNoCaseN(begin, oleName, length);
}

int FindServerClsid(const char* oleName, char* clsid, int clsidSize)
{
    RegEnumHandle* handle = RegOpenEnum(kClsidRoot);
    char name[TAVRIN_TEXT_SIZE];
    char regPath[TAVRIN_TEXT_SIZE];
    char server[TAVRIN_TEXT_SIZE];
    uint32_t flags = 0;

    // The sub-keys come first; a value of the CLSID key is no class.
    while (RegEnumNext(handle, name, TAVRIN_TEXT_SIZE, &flags) && (flags & REG_ENUM_FLAG_SUBKEY)) {
        if (name[0] == '\0' || !PlatformRegistryTextExact() || strlen(name) >= (size_t)clsidSize)
            continue;
        SafeSprintf(TAVRIN_TEXT_SIZE, regPath, kServerPathFormat, name);
        // A value of another type leaves its data in the array, as the
        // resolution shows it: such a server is found here, and refused
        // there. Cleared first, so that nothing of the last one is read.
        memset(server, 0, sizeof server);
        RegReadString(regPath, server, TAVRIN_TEXT_SIZE);
        if (server[TAVRIN_TEXT_SIZE - 1] != '\0')
            continue;
        // A "?" that stands for a character the code page has not is no
        // character of the object name.
        if (!PlatformRegistryTextExact() && strchr(oleName, '?'))
            continue;
        if (IsServerOf(server, oleName)) {
            memcpy(clsid, name, strlen(name) + 1);
            return 1;
        }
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
    // No server code runs while the list is written, so no other output
    // can come between its lines: one flush after the last will do, where
    // a flush per line cost a write call per ProgID.
    fflush(stdout);
}
