/*
 * Redirects descriptor 2 itself to a file, so that writes which bypass stdio are caught as well.
 */
#include "support/StderrCapture.h"

#include "support/TestFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace testsupport {

StderrCapture::StderrCapture(const std::filesystem::path& file) : file_(file)
{
    // Text buffered earlier belongs to the old target, so it goes out before the switch.
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
}

std::string StderrCapture::Stop()
{
    // The destructor comes here again after an explicit Stop; -1 then skips the restore.
    if (saved_ >= 0) {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    return ReadBytes(file_);
}

}  // namespace testsupport
