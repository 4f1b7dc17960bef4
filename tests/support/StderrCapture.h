/*
 * What the process writes to standard error while an object lives, caught
 * in a file of the test's own.
 */
#ifndef TAVRIN_TESTS_SUPPORT_STDERRCAPTURE_H
#define TAVRIN_TESTS_SUPPORT_STDERRCAPTURE_H

#include <filesystem>
#include <string>

namespace testsupport {

// Collects what the process writes to standard error while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& file);
    ~StderrCapture() { Stop(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Puts standard error back (once) and gives what it caught.
    std::string Stop();

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

}  // namespace testsupport

#endif  // TAVRIN_TESTS_SUPPORT_STDERRCAPTURE_H
