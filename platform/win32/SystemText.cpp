/*
 * What Windows itself can tell about a failure: its text for an error
 * code, and whether this process has administrator rights. Implementation
 * here must contain only Win32 specific code.
 */
#include "Platform.h"

#include <string.h>

namespace {

// The system's texts end in a period and a line end, which the caller's
// sentence supplies itself.
size_t TrimEnd(char* text, size_t length)
{
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                          text[length - 1] == '.'))
        text[--length] = '\0';
    return length;
}

}  // namespace

extern "C" {

size_t PlatformSystemMessage(DWORD code, char* out, size_t outSize)
{
    if (outSize == 0)
        return 0;
    out[0] = '\0';
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                  nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text,
                                  nullptr);
    if (length == 0 || length >= sizeof text)
        return 0;
    length = (DWORD)TrimEnd(text, length);
    if (length >= outSize)
        length = (DWORD)(outSize - 1);
    memcpy(out, text, length);
    out[length] = '\0';
    return length;
}

int PlatformProcessElevated(void)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return -1;
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    BOOL asked = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    if (!asked)
        return -1;
    return elevation.TokenIsElevated ? 1 : 0;
}

int PlatformRegistryWriteRefused(char* store, size_t storeSize, char* owner, size_t ownerSize)
{
    if (storeSize > 0)
        store[0] = '\0';
    if (ownerSize > 0)
        owner[0] = '\0';
    return 0;
}

}
