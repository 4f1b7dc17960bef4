/*
 * The 8-bit text of the Linux layer against the UTF-16 of registry editor
 * files. The layer's 8-bit text is UTF-8; a byte that is not part of a
 * valid UTF-8 sequence travels through UTF-16 as the lone surrogate
 * U+DC00 + byte (U+DC80..U+DCFF) and comes back as that byte, so any
 * bytes survive a write and a read unchanged. Any other lone surrogate
 * stands for nothing the layer can hold, and converting it fails.
 */
#ifndef TAVRIN_REGFILE_REGTEXT_H
#define TAVRIN_REGFILE_REGTEXT_H

#include "lib/base/Visibility.h"

#include <stddef.h>

#include <string>
#include <string_view>

namespace regtext TAVRIN_HIDDEN {

// Appends the UTF-16LE bytes of the 8-bit text in to out.
void AppendWide(std::string& out, std::string_view in);

// UTF-16LE bytes to 8-bit text, appended to out. An odd last byte is a unit
// of its own. Returns false at a lone surrogate that stands for no byte,
// with *badOffset set to its byte offset in data.
bool AppendNarrow(std::string& out, const char* data, size_t size, size_t* badOffset);

// True when data is valid UTF-8 from end to end.
bool IsValidUtf8(std::string_view data);

// UTF-16 units that the 8-bit text takes.
size_t WideLength(std::string_view in);

}  // namespace regtext

#endif /* TAVRIN_REGFILE_REGTEXT_H */
