/*
 * An environment variable a test changes, given back as it was.
 */
#ifndef TAVRIN_TESTS_SUPPORT_TESTENV_H
#define TAVRIN_TESTS_SUPPORT_TESTENV_H

#include <string>

namespace testsupport {

// Notes the variable's value (or its absence) and restores it when it
// goes; Set changes it meanwhile.
class SavedEnv {
public:
    explicit SavedEnv(const char* name);
    ~SavedEnv();
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

    void Set(const std::string& value) const;

private:
    const char* name_;
    bool had_;
    std::string value_;
};

}  // namespace testsupport

#endif  // TAVRIN_TESTS_SUPPORT_TESTENV_H
