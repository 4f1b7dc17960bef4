/*
 * The UTF-8 and UTF-16 text of registry editor files; see RegText.h.
 */
#include "RegText.h"

#include <stdint.h>

namespace regtext {

namespace {

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 if none.
size_t Utf8SequenceLength(const unsigned char* s, size_t n, uint32_t* codePoint)
{
    unsigned char b = s[0];
    if (b < 0x80) {
        *codePoint = b;
        return 1;
    }
    size_t len;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;
        if (b == 0xED)
            hi = 0x9F;  // encoded surrogates are not UTF-8
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        if (b == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    *codePoint = cp;
    return len;
}

void AppendUnit(std::string& out, uint32_t unit)
{
    out += (char)(unit & 0xFF);
    out += (char)((unit >> 8) & 0xFF);
}

void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

}  // namespace

void AppendWide(std::string& out, std::string_view in)
{
    const unsigned char* s = (const unsigned char*)in.data();
    size_t n = in.size();
    for (size_t i = 0; i < n;) {
        // Plain ASCII runs are most of any registry: they are widened in place.
        size_t run = i;
        while (run < n && s[run] < 0x80)
            run++;
        if (run > i) {
            size_t at = out.size();
            out.resize(at + 2 * (run - i));
            char* w = &out[at];
            for (; i < run; i++) {
                *w++ = (char)s[i];
                *w++ = '\0';
            }
            continue;
        }
        uint32_t cp;
        size_t len = Utf8SequenceLength(s + i, n - i, &cp);
        if (len == 0) {
            AppendUnit(out, 0xDC00 + s[i]);
            i++;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            AppendUnit(out, 0xD800 + (cp >> 10));
            AppendUnit(out, 0xDC00 + (cp & 0x3FF));
        } else {
            AppendUnit(out, cp);
        }
        i += len;
    }
}

bool AppendNarrow(std::string& out, const char* data, size_t size, size_t* badOffset)
{
    out.reserve(out.size() + size / 2 + 1);
    const unsigned char* s = (const unsigned char*)data;
    size_t units = (size + 1) / 2;
    auto unitAt = [&](size_t i) -> uint32_t {
        uint32_t lo = s[2 * i];
        uint32_t hi = (2 * i + 1 < size) ? s[2 * i + 1] : 0;
        return lo | (hi << 8);
    };
    for (size_t i = 0; i < units; i++) {
        // An ASCII run, as in AppendWide.
        size_t run = i;
        while (2 * run + 1 < size && s[2 * run + 1] == 0 && s[2 * run] < 0x80)
            run++;
        if (run > i) {
            size_t at = out.size();
            out.resize(at + (run - i));
            char* w = &out[at];
            for (; i < run; i++)
                *w++ = (char)s[2 * i];
            i--;
            continue;
        }
        uint32_t u = unitAt(i);
        if (u < 0x80) {
            out += (char)u;
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t next = unitAt(i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                i++;
                continue;
            }
        }
        if (u >= 0xDC80 && u <= 0xDCFF) {
            out += (char)(u & 0xFF);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (badOffset)
                *badOffset = 2 * i;
            return false;
        } else {
            AppendUtf8(out, u);
        }
    }
    return true;
}

bool IsValidUtf8(std::string_view data)
{
    const unsigned char* s = (const unsigned char*)data.data();
    size_t size = data.size();
    for (size_t i = 0; i < size;) {
        if (s[i] < 0x80) {
            i++;
            continue;
        }
        uint32_t cp;
        size_t len = Utf8SequenceLength(s + i, size - i, &cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

size_t WideLength(std::string_view in)
{
    const unsigned char* s = (const unsigned char*)in.data();
    size_t n = in.size();
    size_t units = 0;
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        size_t len = s[i] < 0x80 ? 1 : Utf8SequenceLength(s + i, n - i, &cp);
        if (len == 0) {
            units++;
            i++;
            continue;
        }
        units += (len == 4) ? 2 : 1;
        i += len;
    }
    return units;
}

}  // namespace regtext
