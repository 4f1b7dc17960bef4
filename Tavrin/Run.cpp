/*
 * The command line and the registration run: the options, then one pass
 * per file argument that loads the server, calls the selected entry point
 * and prints its status block.
 *
 * Single-threaded, straight through from TavrinMain to Quit. Every failure
 * prints one message through Print and ends the whole run through Quit;
 * file arguments handled before it stay handled.
 */
#include "Tavrin/Tavrin.h"

#include "Tavrin/HresultText.h"
#include "Tavrin/LoadCause.h"
#include "Tavrin/TextAppend.h"

#include "lib/sys/Elipsis.h"
#include "lib/text/AsciiFold.h"

#include <stdio.h>
#include <string.h>

const char kRegisterEntry[] = "DllRegisterServer";
const char kUnregisterEntry[] = "DllUnregisterServer";

namespace {

const char kStatusSuccess[] =
    "OleName  = %s\nFilePath = %s\nCall     = %s()\nStatus   = Success.\n";
const char kStatusFailure[] =
    "OleName  = %s\nFilePath = %s\nCall     = %s()\nStatus   = Failure.\n";

// Standard error only, so that standard output stays as it always reads:
// what to run instead when the other bitness's build is not at hand.
const char kOtherBitsModule[] = "%s is a %d-bit module; run the %d-bit build, %s, for it.\n";

// What a failed entry point's result means, on standard error.
void ExplainEntryFailure(const char* entryPoint, HRESULT result)
{
    char lines[TAVRIN_MESSAGE_SIZE];
    EntryFailureLines(entryPoint, result, lines, sizeof lines);
    Advise("%s", lines);
}

struct OptionRow {
    char letter;  // the option's second character, upper case
    void (*apply)(TavrinOptions* options);
};

void SelectFind(TavrinOptions* options) { options->findMode = 1; }
void SelectList(TavrinOptions* options) { options->listMode = 1; }
void SelectUnregister(TavrinOptions* options) { options->entryPoint = kUnregisterEntry; }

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

// A path without a directory (the current directory did not fit its part)
// names a file in the current directory, and is loaded as one there: the
// loader's search path would supply any other file of that name.
void MakeLoadPath(char* loadPath, size_t loadPathSize, const char* filePath)
{
    PathParts parts;
    SplitPath(filePath, &parts);
    if (parts.drive[0] != '\0' || parts.dir[0] != '\0') {
        CopyText(loadPath, loadPathSize, filePath);
        return;
    }
    const char here[3] = {'.', kPlatformDirSeparator, '\0'};
    SafeSprintf((int32_t)loadPathSize, loadPath, "%s%s", here, filePath);
}

// The object name of a text the ANSI code page held, with "?" where it
// had no character, is the one the user gave when it equals the 8-bit
// argument's and has no "?" of its own.
int ObjectNameIsExact(const char* argument, const char* shown)
{
    char given[TAVRIN_TEXT_SIZE];
    char held[TAVRIN_TEXT_SIZE];
    MakeOleName(given, sizeof given, argument);
    MakeOleName(held, sizeof held, shown);
    return strcmp(given, held) == 0 && strchr(held, '?') == nullptr;
}

// Ends the run when argv[index] cannot be taken as the file it names:
// a name the ANSI code page cannot hold, or a part too long for its array.
// Cut or converted, either would name some other file. Under -u and -f
// only the object name is taken from the argument, so only it must be
// held; the rest then shows "?" where the code page has no character.
// Returns the text the file path and the object name are made from.
const char* FaithfulArgument(const FileArgument& file, int lookup, char* shown, size_t shownSize, char* filePath,
                             size_t filePathSize)
{
    const char* argument = file.argv[file.index];
    if (!PlatformArgumentIsExact(file.index, argument, shown, shownSize)) {
        if (lookup && PathPartsFit(shown) && PathPartsFit(argument) && ObjectNameIsExact(argument, shown))
            return shown;
        if (PathPartsFit(shown))
            MakeFullPath(filePath, filePathSize, shown);
        else
            SafeSprintf((int32_t)filePathSize, filePath, "%s", shown);
        LoadFailed(filePath, ERROR_INVALID_NAME);
    }
    if (!PathPartsFit(argument))
        LoadFailed(argument, ERROR_FILENAME_EXCED_RANGE);
    return argument;
}

}  // namespace

void TavrinMain(int argc, char** argv)
{
    PlatformStartProcess();
    TavrinOptions options;
    int firstIndex = ParseArgs(argc, argv, &options);

    if (options.listMode) {
        ListObjects();
        // A list of a registry that could not be read is no list.
        Quit(PlatformRegistryFailed() ? kExitServerFailed : kExitSuccess);
    }
    if (!options.firstFile) {
        UsageError("No OCX name specified.");
        Quit(kExitUsage);
    }
    StartOle();
    RunFiles(argc, argv, firstIndex, options);
    Quit(kExitSuccess);
}

void StartOle(void)
{
    if (FAILED(OleInitialize(nullptr))) {
        Print("OleInitialize() failed.\n");
        Quit(kExitOleFailed);
    }
    g_oleStarted = 1;
}

int ParseArgs(int argc, char** argv, TavrinOptions* options)
{
    if (argc <= 1)
        return 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!PlatformIsSwitchChar(arg[0])) {
            options->firstFile = arg;
            return i;
        }
        // Only the second character counts: -uf is -u, -list is -l.
        const OptionRow* option = arg[1] ? FindOption(arg[1]) : nullptr;
        if (!option) {
            UsageError("Unrecognized flag: %s", arg);
            Quit(kExitUsage);
        }
        option->apply(options);
    }
    return argc;
}

void RunFiles(int argc, char** argv, int firstIndex, const TavrinOptions& options)
{
    char filePath[TAVRIN_TEXT_SIZE];
    char loadPath[TAVRIN_TEXT_SIZE];
    char oleName[TAVRIN_TEXT_SIZE];
    char clsid[TAVRIN_TEXT_SIZE];
    char regPath[TAVRIN_TEXT_SIZE];
    char shown[TAVRIN_TEXT_SIZE];

    SetErrorMode(SEM_FAILCRITICALERRORS);
    const char* entryPoint = options.entryPoint;
    const int lookup = entryPoint == kUnregisterEntry || options.findMode;
    for (int i = firstIndex; i < argc; ++i) {
        const FileArgument file = {argv, firstIndex, i};
        const char* argument = FaithfulArgument(file, lookup, shown, sizeof shown, filePath, sizeof filePath);
        MakeFullPath(filePath, sizeof filePath, argument);
        MakeOleName(oleName, sizeof oleName, argument);

        if (lookup) {
            if (!ResolveRegisteredServer(file, options.findMode, oleName, filePath, sizeof filePath, clsid,
                                         sizeof clsid, regPath, sizeof regPath))
                continue;
            // The registry's path is used as it stands, bare names too:
            // a server registered by name alone lives on the search path.
            CopyText(loadPath, sizeof loadPath, filePath);
        } else {
            MakeLoadPath(loadPath, sizeof loadPath, filePath);
        }

        g_module = LoadLibraryExA(loadPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if ((ULONG_PTR)g_module < 32) {
            DWORD error = GetLastError();
            char loaderText[TAVRIN_MESSAGE_SIZE];
            SafeSprintf(TAVRIN_MESSAGE_SIZE, loaderText, "%s", PlatformLoadErrorText());
            // Only the image's own header tells a module of the other
            // bitness from a damaged one; the error code is the same.
            int bits = PlatformImageBits(loadPath);
            if (bits != 0 && bits != PlatformBuildBits()) {
                if (HandOff(file, options.findMode))
                    continue;
                Advise(kOtherBitsModule, filePath, bits, bits, PlatformBuildName(bits));
            }
            LoadFailedBecause(filePath, loadPath, error, loaderText);
        }

        // Through a function type of no arguments: the export's real type is
        // only known to us by its name.
        PlatformEntryPoint entry =
            (PlatformEntryPoint)(void (*)(void))GetProcAddress(g_module, entryPoint);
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
            AdviseCauses(MissingEntryCauses(g_module, filePath, entryPoint));
            Quit(kExitNoEntryPoint);
        }

        HRESULT result = options.callEntry ? options.callEntry(entry, filePath, entryPoint)
                                           : PlatformCallEntryPoint(entry, filePath, entryPoint);
        if (FAILED(result)) {
            Print(kStatusFailure, oleName, filePath, entryPoint);
            ExplainEntryFailure(entryPoint, result);
            Quit(kExitServerFailed);
        }
        if (!options.callEntry)
            Print(kStatusSuccess, oleName, filePath, entryPoint);
    }
}

void MakeFullPath(char* destination, size_t destSize, const char* argument)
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
    JoinPath(destination, destSize, &parts);
}

void MakeOleName(char* destination, size_t destSize, const char* argument)
{
    PathParts parts;
    SplitPath(argument, &parts);
    CopyText(destination, destSize, parts.name);
}

