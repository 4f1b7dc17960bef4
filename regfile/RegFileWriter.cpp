/*
 * Writing a registry editor file. The text is built as 8-bit text and
 * handed out in pieces of about kFlushSize bytes, turned into UTF-16 on the
 * way for the editor's own encoding, so that a store of any size is
 * written in little memory.
 */
#include "RegFile.h"

#include "RegText.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace regfile {

namespace {

const size_t kFlushSize = 1 << 16;

// The editor ends a line of hex data, with ",\", once the bytes and
// commas on it reach this column; continuation lines begin with two blanks.
const size_t kHexWrapColumn = 77;
const char kHexIndent[] = "  ";

const char kHexDigits[] = "0123456789abcdef";

bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The length of the longest beginning of s without any of the bytes (one
// may stand twice), sixteen tested at once where the machine can: each
// value's text is tested and escaped on its way out, and a test per byte
// cost an export of a whole store several compares a byte.
template <char A, char B, char C, char D>
inline size_t SpanWithout(std::string_view s)
{
    size_t at = 0;
#if defined(__SSE2__)
    for (; at + 16 <= s.size(); at += 16) {
        __m128i sixteen = _mm_loadu_si128((const __m128i*)(s.data() + at));
        __m128i found = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(sixteen, _mm_set1_epi8(A)), _mm_cmpeq_epi8(sixteen, _mm_set1_epi8(B))),
            _mm_or_si128(_mm_cmpeq_epi8(sixteen, _mm_set1_epi8(C)), _mm_cmpeq_epi8(sixteen, _mm_set1_epi8(D))));
        if (int bits = _mm_movemask_epi8(found))
            return at + (size_t)__builtin_ctz((unsigned)bits);
    }
#endif
    for (; at < s.size(); at++) {
        char c = s[at];
        if (c == A || c == B || c == C || c == D)
            break;
    }
    return at;
}

// The runs between the bytes to escape go out whole: a server's path has
// a backslash every few bytes.
void AppendEscaped(std::string& out, std::string_view s)
{
    while (!s.empty()) {
        size_t plain = SpanWithout<'\\', '"', '\n', '\r'>(s);
        out.append(s.data(), plain);
        if (plain == s.size())
            break;
        char escape[2] = {'\\', s[plain]};
        if (s[plain] == '\n')
            escape[1] = 'n';
        else if (s[plain] == '\r')
            escape[1] = 'r';
        out.append(escape, 2);
        s.remove_prefix(plain + 1);
    }
}

// A REG_SZ that reads back from "..." as the same bytes.
bool IsPlainString(DWORD type, std::string_view data)
{
    if (type != REG_SZ || data.empty() || data.back() != '\0')
        return false;
    std::string_view text = data.substr(0, data.size() - 1);
    if (SpanWithout<'\0', '\r', '\n', '\n'>(text) != text.size())
        return false;
    return regtext::IsValidUtf8(text);
}

}  // namespace

Writer::Writer(Encoding encoding, Output output) : encoding_(encoding), output_(std::move(output))
{
    text_ += kHeader5;
    Line();
    Line();
}

Writer::~Writer() = default;

void Writer::Line()
{
    if (encoding_ == Encoding::kUtf16)
        text_ += '\r';
    text_ += '\n';
}

bool Writer::Flush(bool force)
{
    if (failed_)
        return false;
    if (text_.size() < kFlushSize && !force)
        return true;
    bool ok;
    if (encoding_ == Encoding::kUtf16) {
        wide_.clear();
        if (!wroteBom_) {
            wide_ = "\xFF\xFE";
            wroteBom_ = true;
        }
        regtext::AppendWide(wide_, text_);
        ok = output_(wide_.data(), wide_.size());
    } else {
        ok = output_(text_.data(), text_.size());
    }
    text_.clear();
    failed_ = !ok;
    return ok;
}

bool Writer::Key(std::string_view path)
{
    if (inSection_)
        Line();
    inSection_ = true;
    text_ += '[';
    text_ += path;
    text_ += ']';
    Line();
    return Flush(false);
}

bool Writer::Value(std::string_view name, DWORD type, std::string_view data)
{
    size_t lineStart = text_.size();
    if (name.empty()) {
        text_ += '@';
    } else {
        text_ += '"';
        AppendEscaped(text_, name);
        text_ += '"';
    }
    text_ += '=';
    if (IsPlainString(type, data)) {
        text_ += '"';
        AppendEscaped(text_, data.substr(0, data.size() - 1));
        text_ += '"';
        Line();
        return Flush(false);
    }
    if (type == REG_DWORD && data.size() == 4) {
        const unsigned char* d = (const unsigned char*)data.data();
        DWORD value = (DWORD)d[0] | ((DWORD)d[1] << 8) | ((DWORD)d[2] << 16) | ((DWORD)d[3] << 24);
        char number[16];
        snprintf(number, sizeof number, "dword:%08x", (unsigned)value);
        text_ += number;
        Line();
        return Flush(false);
    }
    if (type == REG_BINARY) {
        text_ += "hex:";
    } else {
        char prefix[16];
        snprintf(prefix, sizeof prefix, "hex(%x):", (unsigned)type);
        text_ += prefix;
    }
    // The editor counts the columns of the name in characters.
    size_t column = regtext::WideLength(std::string_view(text_).substr(lineStart));
    std::string wide;
    if (IsStringType(type)) {
        regtext::AppendWide(wide, data);
        data = wide;
    }
    for (size_t i = 0; i < data.size(); i++) {
        unsigned char b = (unsigned char)data[i];
        text_ += kHexDigits[b >> 4];
        text_ += kHexDigits[b & 0x0F];
        if (i + 1 == data.size())
            break;
        text_ += ',';
        column += 3;
        if (column >= kHexWrapColumn) {
            text_ += '\\';
            Line();
            text_ += kHexIndent;
            column = sizeof kHexIndent - 1;
        }
    }
    Line();
    return Flush(false);
}

bool Writer::Finish()
{
    if (inSection_)
        Line();
    inSection_ = false;
    return Flush(true);
}

}  // namespace regfile
