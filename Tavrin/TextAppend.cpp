/*
 * Bounded text building in a caller's fixed array, the length carried by the caller from one
 * AppendText to the next.
 */
#include "Tavrin/TextAppend.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

void AppendText(char* out, size_t size, size_t* used, const char* format, ...)
{
    if (size == 0 || *used >= size - 1)
        return;
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length wanted: with size 8, *used 5 and n 10, *used ends at 7.
    int n = vsnprintf(out + *used, size - *used, format, args);
    va_end(args);
    if (n < 0)
        return;
    *used += (size_t)n < size - *used ? (size_t)n : size - *used - 1;
}

void CopyText(char* out, size_t size, const char* text)
{
    if (size == 0)
        return;
    size_t length = strlen(text);
    if (length > size - 1)
        length = size - 1;
    memcpy(out, text, length);
    out[length] = '\0';
}
