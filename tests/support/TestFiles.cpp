/*
 * Reads and writes whole files in binary mode, so line ends and NULs pass unchanged, and ties a
 * temporary directory's life to an object.
 */
#include "TestFiles.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testsupport {

std::string ReadBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

fs::path MakeTempDir(const char* stem)
{
    std::string templ = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the XXXXXX, hence the writable string whose buffer it
    // gets.
    if (mkdtemp(&templ[0]) == nullptr)
        return fs::path();
    return templ;
}

TempDir::TempDir(const char* stem) : path_(MakeTempDir(stem)) {}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal without a filesystem_error, which must not
    // leave a destructor.
    std::error_code ignored;
    if (!path_.empty())
        fs::remove_all(path_, ignored);
}

}  // namespace testsupport
