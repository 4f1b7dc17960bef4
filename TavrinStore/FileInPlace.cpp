/*
 * A file written beside its place and renamed into it; see FileInPlace.h.
 */
#include "FileInPlace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

namespace storetool {

namespace {

// "a/b" gives "a", a bare "b" gives ".", and "/b" gives "/", where the cut alone would leave an
// empty string.
std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncPath(const std::string& path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = fsync(fd) == 0;
    // close may set errno itself; the caller is to see the one fsync left.
    int saved = errno;
    close(fd);
    errno = saved;
    return synced;
}

}  // namespace

FileInPlace::FileInPlace(std::vector<std::string> companions) : companions_(std::move(companions)) {}

FileInPlace::~FileInPlace()
{
    Remove();
}

void FileInPlace::Remove()
{
    if (temporary_.empty())
        return;
    // Finish calls this on its failure path and its caller reads errno afterwards, so the unlinks
    // must not change it.
    int saved = errno;
    unlink(temporary_.c_str());
    for (const std::string& suffix : companions_)
        unlink((temporary_ + suffix).c_str());
    temporary_.clear();
    errno = saved;
}

bool FileInPlace::Begin(const std::string& path)
{
    Remove();
    path_ = path;
    // rename cannot cross filesystems, so the temporary name is made in path's own directory.
    std::string name = path + ".XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    temporary_ = buffer.data();
    return true;
}

bool FileInPlace::Finish()
{
    if (temporary_.empty()) {
        errno = EINVAL;
        return false;
    }
    // The contents reach the disk before the name changes: renamed first, a power failure could
    // leave path leading to an incomplete file.
    if (!SyncPath(temporary_, O_RDONLY) || rename(temporary_.c_str(), path_.c_str()) != 0) {
        Remove();
        return false;
    }
    temporary_.clear();
    // The rename itself on the disk, so that a power failure after the
    // command's end finds the new file.
    SyncPath(DirectoryOf(path_), O_RDONLY | O_DIRECTORY);
    return true;
}

}  // namespace storetool
