/*
 * Where a file's pass ends other than in its status block, for both the
 * run (Run.cpp) and the registry lookup (Lookup.cpp): handed to the build
 * of the other bitness, or ended by the failed load's message.
 */
#include "Tavrin/Tavrin.h"

#include "Tavrin/LoadCause.h"

#include <stdio.h>

namespace {

const char kLoadFailed[] = "LoadLibrary(\"%s\") failed.\nGetLastError returns %s.\n";
// Each line of a cause, after the message it explains.
const char kCauseLine[] = "tavrin: %s\n";

void PrintLoadFailed(const char* shownPath, DWORD code)
{
    char errorText[TAVRIN_ERROR_TEXT_SIZE];
    wsprintfA(errorText, "0x%08lx", code);
    Print(kLoadFailed, shownPath, errorText);
}

}  // namespace

int OtherBits(void)
{
    return PlatformBuildBits() == 64 ? 32 : 64;
}

int HandOff(const FileArgument& file, int findMode)
{
    fflush(stdout);
    int code = PlatformRunOtherBuild(file.argv, file.optionEnd, file.argv[file.index]);
    if (code < 0)
        return 0;
    if (code != kExitSuccess || findMode)
        Quit(code);
    return 1;
}

void AdviseCauses(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
        Advise(kCauseLine, line.c_str());
}

[[noreturn]] void LoadFailed(const char* shownPath, DWORD code)
{
    PrintLoadFailed(shownPath, code);
    Quit(kExitLoadFailed);
}

[[noreturn]] void LoadFailedBecause(const char* shownPath, const char* loadPath, DWORD code, const char* loaderText)
{
    PrintLoadFailed(shownPath, code);
    AdviseCauses(LoadFailureCauses(loadPath, code, loaderText));
    Quit(kExitLoadFailed);
}
