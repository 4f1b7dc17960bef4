/*
 * Saves an environment variable on construction and restores it on destruction.
 */
#include "TestEnv.h"

#include <stdlib.h>

namespace testsupport {

// Only the pointer to the name is kept, so the name must outlive the object.
SavedEnv::SavedEnv(const char* name) : name_(name)
{
    const char* value = getenv(name);
    // Keeps an unset variable apart from one set to an empty string.
    had_ = value != nullptr;
    if (had_)
        value_ = value;
}

SavedEnv::~SavedEnv()
{
    if (had_)
        setenv(name_, value_.c_str(), 1);
    else
        unsetenv(name_);
}

void SavedEnv::Set(const std::string& value) const
{
    setenv(name_, value.c_str(), 1);
}

}  // namespace testsupport
