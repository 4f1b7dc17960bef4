/*
 * Conversions between plain strings and the byte forms of registry files, each building a new
 * string. The two UTF-16 functions work one 16-bit unit at a time, and UTF-8 input must consist of
 * whole sequences of one to three bytes.
 */
#include "TestBytes.h"

#include <string.h>

namespace testsupport {

std::string HexList(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i)
            out += ',';
        // A plain char may be negative, so the cast keeps the index within 0 to 15.
        out += digits[(unsigned char)bytes[i] >> 4];
        out += digits[(unsigned char)bytes[i] & 0x0F];
    }
    return out;
}

std::string Sz(const char* text)
{
    // The extra 1 copies the terminator too: "ab" gives three bytes.
    return std::string(text, strlen(text) + 1);
}

std::string Utf16Le(const std::string& utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = (unsigned char)utf8[i];
        unsigned cp;
        if (b < 0x80) {
            cp = b;
            i += 1;
        } else if (b < 0xE0) {
            // For C3 A9: 03 shifted by 6 is C0, and with 29 it makes E9, written below as E9 00.
            cp = ((b & 0x1Fu) << 6) | (utf8[i + 1] & 0x3F);
            i += 2;
        } else {
            cp = ((b & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3F);
            i += 3;
        }
        out += (char)(cp & 0xFF);
        out += (char)(cp >> 8);
    }
    return out;
}

std::string Utf8FromUtf16Le(const std::string& utf16)
{
    std::string out;
    // Stops before an odd last byte, which has no partner to form a unit.
    for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
        unsigned cp = (unsigned char)utf16[i] | ((unsigned)(unsigned char)utf16[i + 1] << 8);
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string WithCrLf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Adds a CR whatever came before, so the text passed in should have bare LF line ends.
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace testsupport
