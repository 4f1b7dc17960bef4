/*
 * Process and thread services with Win32 names, for platforms without
 * Windows. Implementation here must contain only POSIX specific code.
 */
#include "Platform.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;
std::atomic<UINT> g_errorMode{0};
std::atomic<int> g_oleCount{0};

// wsprintfA's own limit on the text it produces, terminator included.
constexpr size_t kWsprintfMax = 1025;
constexpr size_t kFormatMax = 1024;

// On Windows "long" is 32 bits, so wsprintfA's "%lx" reads a DWORD. Here a
// long is wider; dropping the "l" length modifier reads the 32-bit
// argument that was really passed. Returns 0 when the format is too long.
int NarrowLongConversions(const char* fmt, char* out, size_t outSize)
{
    size_t o = 0;
    bool inConversion = false;
    for (const char* p = fmt; *p; ++p) {
        if (!inConversion) {
            inConversion = (*p == '%');
        } else if (*p == '%') {
            inConversion = false;
        } else if (*p == 'l') {
            continue;
        } else if (strchr("diouxXcsSpn", *p)) {
            inConversion = false;
        }
        if (o + 1 >= outSize)
            return 0;
        out[o++] = *p;
    }
    out[o] = '\0';
    return 1;
}

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void)
{
    return t_lastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    t_lastError = dwErrCode;
}

// There is no critical-error dialog to suppress here; the mode is kept so
// the previous one can be returned as Windows does.
UINT WINAPI SetErrorMode(UINT uMode)
{
    return g_errorMode.exchange(uMode);
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    struct timespec ts;
    ts.tv_sec = dwMilliseconds / 1000;
    ts.tv_nsec = (long)(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// There is no COM runtime here; a count keeps the initialise/uninitialise
// pairing visible and answers as Windows does (S_FALSE when already started).
HRESULT WINAPI OleInitialize(LPVOID)
{
    return g_oleCount.fetch_add(1) == 0 ? S_OK : S_FALSE;
}

void WINAPI OleUninitialize(void)
{
    int count = g_oleCount.load();
    while (count > 0 && !g_oleCount.compare_exchange_weak(count, count - 1)) {
    }
}

int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...)
{
    char format[kFormatMax];
    if (!NarrowLongConversions(lpFmt, format, sizeof format)) {
        lpOut[0] = '\0';
        return 0;
    }
    va_list args;
    va_start(args, lpFmt);
    int n = vsnprintf(lpOut, kWsprintfMax, format, args);
    va_end(args);
    if (n < 0) {
        lpOut[0] = '\0';
        return 0;
    }
    return n < (int)kWsprintfMax ? n : (int)kWsprintfMax - 1;
}

BOOL WINAPI IsDBCSLeadByte(BYTE)
{
    return FALSE;
}

// As on Windows: the length without terminator when it fits, else the size
// needed with terminator and the buffer untouched.
DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer)
{
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    size_t len = strlen(cwd);
    DWORD result;
    if (lpBuffer && len < nBufferLength) {
        memcpy(lpBuffer, cwd, len + 1);
        result = (DWORD)len;
    } else {
        result = (DWORD)(len + 1);
    }
    free(cwd);
    return result;
}

}
