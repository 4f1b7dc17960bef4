/*
 * Bounded formatting into fixed arrays, and the assertion hook that every
 * consistency check of the project reports to.
 *
 * The formatting step never writes past its array, always leaves a
 * terminator in the array's last element, and reports a text that needed
 * the whole array (size - 1 characters or more), cut or not.
 */
#ifndef TAVRIN_ELIPSIS_H
#define TAVRIN_ELIPSIS_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Marks a printf-like function: parameter fmt is its format and the
 * arguments it formats begin at parameter first, so that the compiler holds
 * every call's arguments against its format. On mingw-w64 the format is
 * that of the printf the C library there gives vsnprintf. */
#if defined(__MINGW32__)
#  define TAVRIN_PRINTF(fmt, first) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, first)))
#elif defined(__GNUC__)
#  define TAVRIN_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#  define TAVRIN_PRINTF(fmt, first)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* expression text, source file, line */
typedef void (*AssertHandler)(const char* expr, const char* file, int32_t line);

/* The handler every failed check reaches. The default returns at once. */
extern AssertHandler g_assertHandler;

/* The text a null format produces. Set at load, never changed. */
extern const char* g_nullText;

void AssertFailed(const char* expr, const char* file, int32_t line);

/* Writes at most maxLen - 1 characters of the formatted text and a
 * terminator at dest[maxLen - 1]; reports a text of maxLen - 1 characters
 * or more. maxLen must be at least 1. Returns dest. */
char* SafeSprintf(int32_t maxLen, char* dest, const char* fmt, ...) TAVRIN_PRINTF(3, 4);

#ifdef __cplusplus
}
#endif

/* Reports the condition as written, with the file and line of the check,
 * and carries on either way. */
#define ASSERT(cond) ((cond) ? (void)0 : AssertFailed(#cond, __FILE__, __LINE__))

/*
 * The formatting step, expanded in the body of a function whose last named
 * parameter is fmt. Expanded in place so that its check reports the using
 * function's file and line and names that function's array and size: size is
 * pasted into the check's text within parentheses.
 */
#define FORMAT_VARARGS(result, size, fmt)                                  \
    do {                                                                   \
        if ((fmt) == NULL) {                                               \
            snprintf((result), (size), "%s", g_nullText);                  \
        } else {                                                           \
            va_list formatArgs_;                                           \
            va_start(formatArgs_, fmt);                                    \
            vsnprintf((result), (size), (fmt), formatArgs_);               \
            va_end(formatArgs_);                                           \
        }                                                                  \
        ASSERT(strlen(result)<(size)-1);                                   \
        (result)[(size)-1] = '\0';                                         \
    } while (0)

#endif /* TAVRIN_ELIPSIS_H */
