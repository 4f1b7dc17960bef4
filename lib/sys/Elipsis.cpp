/*
 * Sends failed checks to a replaceable handler and formats text into bounded arrays.
 */
#include "lib/sys/Elipsis.h"

static void DefaultAssertHandler(const char*, const char*, int32_t) {}

extern "C" {

AssertHandler g_assertHandler = DefaultAssertHandler;
const char* g_nullText = "(null)";

void AssertFailed(const char* expr, const char* file, int32_t line)
{
    g_assertHandler(expr, file, line);
}

char* SafeSprintf(int32_t maxLen, char* dest, const char* fmt, ...)
{
    // With maxLen 8, a text of seven characters fits whole yet is reported.
    FORMAT_VARARGS(dest, (unsigned int)maxLen, fmt);
    return dest;
}

}
