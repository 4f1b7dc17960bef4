/*
 * The text of a crash report, for the crash guards of both platforms
 * (win32/CrashGuard.cpp, posix/CrashGuard.cpp): built in static storage,
 * as a crashed process may have no heap and little stack to spare, and
 * handed whole to the platform's own write. Nothing here allocates, locks
 * or calls more of the C library than strlen and memcpy, so that a signal
 * handler may use it.
 */
#ifndef TAVRIN_PLATFORM_CRASHTEXT_H
#define TAVRIN_PLATFORM_CRASHTEXT_H

#include "lib/base/Visibility.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace crashtext TAVRIN_HIDDEN {

const size_t kTextSize = 2048;

struct Text {
    char bytes[kTextSize] = "";  // always terminated; what does not fit is cut
    size_t used = 0;             // bytes before the terminator
};

inline void Add(Text* t, const char* text)
{
    size_t length = strlen(text);
    if (length > sizeof t->bytes - 1 - t->used)
        length = sizeof t->bytes - 1 - t->used;
    memcpy(t->bytes + t->used, text, length);
    t->used += length;
    t->bytes[t->used] = '\0';
}

// "0x" and value in lower-case hex, at least digits of them.
inline void AddHex(Text* t, uintptr_t value, int digits)
{
    char hex[2 + 2 * sizeof value + 1];
    static const char kDigits[] = "0123456789abcdef";
    char* p = hex + sizeof hex - 1;
    *p = '\0';
    int written = 0;
    while ((written < digits || value != 0) && p > hex + 2) {
        *--p = kDigits[value & 0xF];
        value >>= 4;
        ++written;
    }
    *--p = 'x';
    *--p = '0';
    Add(t, p);
}

// The words that begin the report: which file crashed in which entry point.
inline void AddCrashed(Text* t, const char* filePath, const char* entryName)
{
    Add(t, "tavrin: ");
    Add(t, filePath);
    Add(t, " crashed in ");
    Add(t, entryName);
    Add(t, "(): ");
}

inline void Clear(Text* t)
{
    t->used = 0;
    t->bytes[0] = '\0';
}

}  // namespace crashtext

#endif /* TAVRIN_PLATFORM_CRASHTEXT_H */
