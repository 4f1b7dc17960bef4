/*
 * Picks the value out of a single name=value argument.
 */
#include "TestArgs.h"

#include <string.h>

namespace testsupport {

bool TakeOption(const char* arg, const char* name, std::string& value)
{
    size_t n = strlen(name);
    // Without the '=' check, --out would also match --output=x; "--out=" gives an empty value.
    if (strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    value = arg + n + 1;
    return true;
}

}  // namespace testsupport
