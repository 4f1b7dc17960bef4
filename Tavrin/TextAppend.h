/*
 * Building a text of several lines in a fixed array, piece by piece: what
 * does not fit is cut, and the text is always terminated.
 */
#ifndef TAVRIN_TEXTAPPEND_H
#define TAVRIN_TEXTAPPEND_H

#include <stddef.h>

/* Formats onto out at *used (out has size characters), cut to size - 1
 * and terminated; *used becomes the new length. */
void AppendText(char* out, size_t size, size_t* used, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

#endif /* TAVRIN_TEXTAPPEND_H */
