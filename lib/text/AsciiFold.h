/*
 * lib/text/: text helpers that the tool, the support library, the store
 * and the file format all use. Platform-neutral and header-only; it may
 * include the standard library only.
 *
 * Case folding of names as the registry and the tool compare them: only
 * a-z fold (to A-Z); every other byte is itself, whatever a code page
 * would make of it. Sub-keys come in the order of their folded names, so
 * comparing folded bytes is also the enumeration order.
 *
 * Platform-neutral and header-only: the tool, the support code and the
 * registry layer of every platform use the same helper.
 */
#ifndef TAVRIN_TEXT_ASCIIFOLD_H
#define TAVRIN_TEXT_ASCIIFOLD_H

#include "lib/base/Visibility.h"

#include <stddef.h>

#include <string>
#include <string_view>

namespace asciifold TAVRIN_HIDDEN {

inline char FoldChar(char c)
{
    return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

// The name with a-z upper-cased.
inline std::string Fold(std::string_view name)
{
    std::string out(name);
    for (char& c : out)
        c = FoldChar(c);
    return out;
}

inline bool EqualFolded(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (FoldChar(a[i]) != FoldChar(b[i]))
            return false;
    return true;
}

// Negative, zero or positive as a comes before, with or after b in
// enumeration order: folded bytes, unsigned, then the shorter first.
inline int CompareFolded(std::string_view a, std::string_view b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)FoldChar(a[i]);
        unsigned char y = (unsigned char)FoldChar(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace asciifold

#endif /* TAVRIN_TEXT_ASCIIFOLD_H */
