/*
 * Windows side: how the 8-bit file arguments relate to what the user typed.
 * Implementation here must contain only Win32 specific code.
 *
 * The C runtime builds argv from the ANSI form of the command line, in
 * which a character that the ANSI code page cannot hold is replaced by a
 * look-alike ("best fit"). Loading that name could load a different file
 * that happens to carry the look-alike name, so the wide command line is
 * the reference: an argument is exact when its wide form converts to the
 * code page, with no character replaced, into the very bytes of argv.
 */
#include "Platform.h"

#include <shellapi.h>
#include <string.h>

namespace {

const int kCommandLineChars = 32768;

// The wide arguments, parsed once; LocalFree is left to process exit.
LPWSTR* WideArguments(int* count)
{
    static LPWSTR* arguments = nullptr;
    static int argumentCount = 0;
    if (!arguments)
        arguments = CommandLineToArgvW(GetCommandLineW(), &argumentCount);
    *count = arguments ? argumentCount : 0;
    return arguments;
}

}  // namespace

extern "C" {

int PlatformArgumentIsExact(int index, const char* argument, char* shown, size_t shownSize)
{
    int count = 0;
    LPWSTR* wide = WideArguments(&count);
    // Without a wide command line to compare with, the 8-bit one is all
    // there is.
    if (!wide || index < 0 || index >= count)
        return 1;

    // A command line holds at most 32767 characters, so any argument fits
    // in as many again of a double-byte code page.
    static char text[2 * kCommandLineChars];
    BOOL replaced = FALSE;
    if (!WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide[index], -1, text, sizeof text, "?", &replaced))
        return 1;
    if (!replaced && strcmp(text, argument) == 0)
        return 1;
    if (shown && shownSize > 0) {
        size_t length = strlen(text);
        if (length > shownSize - 1)
            length = shownSize - 1;
        memcpy(shown, text, length);
        shown[length] = '\0';
    }
    return 0;
}

}
