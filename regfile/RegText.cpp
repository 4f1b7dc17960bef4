/*
 * The UTF-8 and UTF-16 text of registry editor files; see RegText.h.
 */
#include "RegText.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace regtext {

namespace {

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 if none.
size_t Utf8SequenceLength(const unsigned char* s, size_t n, uint32_t* codePoint)
{
    // Reads s[0] without looking at n, so n must be at least 1; the callers here loop while i is
    // below the size. *codePoint is written only when the result is not 0.
    unsigned char b = s[0];
    if (b < 0x80) {
        *codePoint = b;
        return 1;
    }
    size_t len;
    uint32_t cp;
    // The usual range of a continuation byte, narrowed below for the first bytes where it would
    // admit too much: E0 80 80 would be an overlong form, and F4 90 80 80 would lie past U+10FFFF.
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
    // The length is tested first, so a sequence cut off by the end of the text gives 0 before its
    // missing bytes are read.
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

// Eight ASCII bytes as eight UTF-16LE units, each byte spread to its own
// pair of bytes.
void Widen8(uint64_t eight, char* out)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Each half spreads four bytes in two steps: 0x44434241 ("ABCD") becomes 0x0000444300004241,
    // then 0x0044004300420041, which a little-endian store lays out as 41 00 42 00 43 00 44 00.
    for (int half = 0; half < 2; half++) {
        uint64_t x = (eight >> (32 * half)) & 0xFFFFFFFFull;
        x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
        x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
        memcpy(out + 8 * half, &x, 8);
    }
#else
    unsigned char bytes[8];
    memcpy(bytes, &eight, 8);
    for (int k = 0; k < 8; k++) {
        out[2 * k] = (char)bytes[k];
        out[2 * k + 1] = '\0';
    }
#endif
}

}  // namespace

// Takes any bytes and cannot fail: a byte that is part of no valid UTF-8 sequence becomes the lone
// low surrogate 0xDC00 + byte, which AppendNarrow turns back into that byte. So FF goes out as
// U+DCFF and returns as FF.
void AppendWide(std::string& out, std::string_view in)
{
    const unsigned char* s = (const unsigned char*)in.data();
    size_t n = in.size();
    // Plain ASCII is most of any registry: it is widened a block at a time
    // through a buffer on the stack, sixteen or eight bytes tested at once
    // (an export writes every byte of the store through here), and the
    // string grows by appends (a resize would clear the room first).
    char block[512];
    for (size_t i = 0; i < n;) {
        size_t w = 0;
        // 32 bytes is the most one step writes (sixteen characters), so this one test covers the
        // shorter steps too.
        while (i < n && w + 32 <= sizeof block) {
#if defined(__SSE2__)
            if (i + 16 <= n) {
                __m128i sixteen = _mm_loadu_si128((const __m128i*)(s + i));
                if (_mm_movemask_epi8(sixteen) == 0) {
                    _mm_storeu_si128((__m128i*)(block + w), _mm_unpacklo_epi8(sixteen, _mm_setzero_si128()));
                    _mm_storeu_si128((__m128i*)(block + w + 16), _mm_unpackhi_epi8(sixteen, _mm_setzero_si128()));
                    w += 32;
                    i += 16;
                    continue;
                }
            }
#endif
            if (i + 8 <= n) {
                uint64_t eight;
                memcpy(&eight, s + i, 8);
                if ((eight & 0x8080808080808080ull) == 0) {
                    Widen8(eight, block + w);
                    w += 16;
                    i += 8;
                    continue;
                }
            }
            if (s[i] >= 0x80)
                break;
            block[w++] = (char)s[i++];
            block[w++] = '\0';
        }
        // The ASCII gathered so far must go out before the character that stopped the run, to keep
        // the order. A run that stopped only because the block was full simply goes round again.
        out.append(block, w);
        if (i >= n || s[i] < 0x80)
            continue;
        uint32_t cp;
        size_t len = Utf8SequenceLength(s + i, n - i, &cp);
        if (len == 0) {
            // s[i] is at least 0x80 here, so the unit falls in DC80 to DCFF. Only one byte is
            // passed over, as a valid sequence may begin at the next.
            AppendUnit(out, 0xDC00 + s[i]);
            i++;
            continue;
        }
        // A surrogate pair: U+1F600 leaves 0xF600, whose top bits give D83D and whose low ten bits
        // give DE00.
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

// On false, out keeps what was appended before the bad unit, and *badOffset, if asked for, is that
// unit's byte offset in data.
bool AppendNarrow(std::string& out, const char* data, size_t size, size_t* badOffset)
{
    out.reserve(out.size() + size / 2 + 1);
    const unsigned char* s = (const unsigned char*)data;
    // Rounded up: an odd last byte counts as a unit whose high byte is 0, which unitAt supplies
    // without reading past the end.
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
            // Undoes the loop's own i++, since i already stands on the first unit after the run.
            i--;
            continue;
        }
        uint32_t u = unitAt(i);
        if (u < 0x80) {
            out += (char)u;
            continue;
        }
        // Pairs are tried before the escaped bytes below, because the ranges overlap: DC80 after
        // D83D is the second half of U+1F480, but on its own it is the byte 80.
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
        // i moves by whole sequences, so these eight bytes never begin inside a character.
        if (i + 8 <= size) {
            uint64_t eight;
            memcpy(&eight, s + i, 8);
            if ((eight & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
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

// Counts the units AppendWide would write, without writing them: two for a four-byte sequence, one
// for any other character or stray byte. The two must agree on how they step over invalid bytes.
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
