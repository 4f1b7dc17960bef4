/*
 * A test program's own arguments, given as --name=value.
 */
#ifndef TAVRIN_TESTS_SUPPORT_TESTARGS_H
#define TAVRIN_TESTS_SUPPORT_TESTARGS_H

#include <string>

namespace testsupport {

// When arg is name, "=" and a value, takes the value and returns true.
bool TakeOption(const char* arg, const char* name, std::string& value);

}  // namespace testsupport

#endif  // TAVRIN_TESTS_SUPPORT_TESTARGS_H
