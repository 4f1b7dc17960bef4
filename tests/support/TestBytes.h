/*
 * Bytes and text in the forms the tests write their seeds and expectations
 * in: registry data as hex lists, strings with their terminator, UTF-16LE,
 * and CR LF line ends.
 */
#ifndef TAVRIN_TESTS_SUPPORT_TESTBYTES_H
#define TAVRIN_TESTS_SUPPORT_TESTBYTES_H

#include <string>
#include <string_view>

namespace testsupport {

// "01,02,ff": the bytes as the registry editor's hex data writes them.
std::string HexList(std::string_view bytes);

// The text with its terminating NUL, as a REG_SZ value holds it.
std::string Sz(const char* text);

// UTF-8 of the Basic Multilingual Plane to UTF-16LE bytes, and back.
std::string Utf16Le(const std::string& utf8);
std::string Utf8FromUtf16Le(const std::string& utf16);

// Every LF preceded by a CR.
std::string WithCrLf(const std::string& text);

}  // namespace testsupport

#endif  // TAVRIN_TESTS_SUPPORT_TESTBYTES_H
