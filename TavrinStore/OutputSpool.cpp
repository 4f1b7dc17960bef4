/*
 * The export's output held until its read has ended; see OutputSpool.h.
 */
#include "OutputSpool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace storetool {

namespace {

std::string TemporaryDirectory()
{
    // A relative TMPDIR counts as unset, as does an empty one.
    const char* dir = getenv("TMPDIR");
    return dir && dir[0] == '/' ? std::string(dir) : std::string("/tmp");
}

// write may take fewer bytes than asked: of 10 with 4 taken, the next round offers the last 6. A
// signal that comes before any byte was taken only repeats the call.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A write of nothing sets no errno, so one is supplied here, and the loop cannot spin on
        // it.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

}  // namespace

OutputSpool::~OutputSpool()
{
    if (file_ >= 0)
        close(file_);
}

// An unnamed file where the system offers one, else one unlinked at once:
// no other process finds it by name, and it is gone when this one ends.
bool OutputSpool::Spill()
{
    std::string dir = TemporaryDirectory();
    file_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file_ < 0) {
        std::string name = dir + "/tavrin-store-export.XXXXXX";
        std::vector<char> path(name.begin(), name.end());
        path.push_back('\0');
        file_ = mkostemp(path.data(), O_CLOEXEC);
        if (file_ >= 0)
            unlink(path.data());
    }
    if (file_ < 0) {
        failure_ = "cannot make a temporary file in " + dir + " to hold the export: " + strerror(errno);
        return false;
    }
    // What memory held goes in first, so the bytes that Write adds after it keep their order.
    if (!WriteAll(file_, memory_.data(), memory_.size())) {
        failure_ = "cannot hold the export in a temporary file in " + dir + ": " + strerror(errno);
        return false;
    }
    // clear alone may keep the capacity; the request to shrink is what can give it back.
    memory_.clear();
    memory_.shrink_to_fit();
    return true;
}

bool OutputSpool::Write(const char* data, size_t size)
{
    // With 60 MiB held, 4 MiB more just fits; one byte beyond that moves everything to the file,
    // and from then on memory is no longer used.
    if (file_ < 0 && memory_.size() + size <= kSpoolMemoryBytes) {
        memory_.append(data, size);
        return true;
    }
    if (file_ < 0 && !Spill())
        return false;
    if (!WriteAll(file_, data, size)) {
        failure_ = "cannot hold the export in a temporary file in " + TemporaryDirectory() + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool OutputSpool::WriteOut(int fd)
{
    // failure_ is not set here, so the caller can tell a failing fd from a failing spool.
    if (file_ < 0)
        return WriteAll(fd, memory_.data(), memory_.size());
    // The writes left the offset at the end, where the first read would return 0 and nothing would
    // be written out.
    if (lseek(file_, 0, SEEK_SET) != 0) {
        failure_ = std::string("cannot read back the temporary file that holds the export: ") + strerror(errno);
        return false;
    }
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        ssize_t n = read(file_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failure_ = std::string("cannot read back the temporary file that holds the export: ") + strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        if (!WriteAll(fd, buffer.data(), (size_t)n))
            return false;
    }
}

}  // namespace storetool
