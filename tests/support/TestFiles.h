/*
 * Files and directories of a test's own: a file's bytes read and written
 * whole, and fresh directories under the system's temporary one.
 */
#ifndef TAVRIN_TESTS_SUPPORT_TESTFILES_H
#define TAVRIN_TESTS_SUPPORT_TESTFILES_H

#include <filesystem>
#include <string>

namespace testsupport {

// The whole file; empty where it cannot be read.
std::string ReadBytes(const std::filesystem::path& file);
// Replaces the file's contents with bytes.
void WriteBytes(const std::filesystem::path& file, const std::string& bytes);

// A new directory named stem-XXXXXX in the temporary directory; empty where
// none could be made.
std::filesystem::path MakeTempDir(const char* stem);

// A fresh directory, removed with the object; Path() is empty where none
// could be made.
class TempDir {
public:
    explicit TempDir(const char* stem);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace testsupport

#endif  // TAVRIN_TESTS_SUPPORT_TESTFILES_H
