/*
 * Unpacks a release zip through a child cmake process and searches directory trees for a file by
 * name.
 */
#include "TestPackages.h"

#include "TestProcess.h"

#include <stdio.h>

namespace fs = std::filesystem;

namespace testsupport {

std::string FindBelow(const fs::path& dir, const char* name)
{
    // The iteration order is unspecified, so with several files of that name any one may be
    // returned.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() == name)
            return entry.path().string();
    return std::string();
}

bool UnpackZip(const std::string& cmake, const std::string& zip, const fs::path& dir)
{
    fs::create_directories(dir);
    // tar extracts into its working directory, which is dir; a relative zip path would therefore
    // be looked up from there.
    ProcessResult r = RunProcess({cmake, "-E", "tar", "xf", zip}, EnvironmentWith({}), dir);
    // A process that never started keeps exitCode at -1 and so fails here too.
    if (r.exitCode != 0) {
        fprintf(stderr, "cannot unpack %s: %s\n", zip.c_str(), r.err.c_str());
        return false;
    }
    return true;
}

}  // namespace testsupport
