/*
 * The release packages as the suites that run them find them: a zip
 * unpacked into a directory, and a program looked for below it.
 */
#ifndef TAVRIN_TESTS_SUPPORT_TESTPACKAGES_H
#define TAVRIN_TESTS_SUPPORT_TESTPACKAGES_H

#include <filesystem>
#include <string>

namespace testsupport {

// The file named name wherever it lies below dir; empty when it is not there.
std::string FindBelow(const std::filesystem::path& dir, const char* name);

// Unpacks zip into dir (made when missing) with cmake's tar; false, with
// the cause on standard error, when it cannot.
bool UnpackZip(const std::string& cmake, const std::string& zip, const std::filesystem::path& dir);

}  // namespace testsupport

#endif  // TAVRIN_TESTS_SUPPORT_TESTPACKAGES_H
