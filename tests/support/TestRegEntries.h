/*
 * A registry editor file's text as a set of entries, for comparing what
 * two writers of the format hold rather than how they spell it.
 */
#ifndef TAVRIN_TESTS_SUPPORT_TESTREGENTRIES_H
#define TAVRIN_TESTS_SUPPORT_TESTREGENTRIES_H

#include <set>
#include <string>

namespace testsupport {

// "key" for each section and "key|value line" for each value (a value's
// continued lines joined), keys in lower case (writers of the registry
// spell a key differently) and a section under HKEY_CLASSES_ROOT as the
// machine's classes it stands for (HKEY_LOCAL_MACHINE\Software\Classes).
// text is 8-bit: UTF-8, or the UTF-16 file converted.
std::set<std::string> RegEntries(const std::string& text);

}  // namespace testsupport

#endif  // TAVRIN_TESTS_SUPPORT_TESTREGENTRIES_H
