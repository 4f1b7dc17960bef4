/*
 * Building a text of several lines in a fixed array, piece by piece: what
 * does not fit is cut, and the text is always terminated.
 */
#ifndef TAVRIN_TEXTAPPEND_H
#define TAVRIN_TEXTAPPEND_H

#include "lib/sys/Elipsis.h"

#include <stddef.h>

/* Formats onto out at *used (out has size characters), cut to size - 1
 * and terminated; *used becomes the new length. */
void AppendText(char* out, size_t size, size_t* used, const char* format, ...) TAVRIN_PRINTF(4, 5);

/* Copies text into out (size characters), cut to size - 1 and terminated. */
void CopyText(char* out, size_t size, const char* text);

#endif /* TAVRIN_TEXTAPPEND_H */
