/*
 * What an export writes, held until its read of the store has ended: a
 * reader of its output that does not read on (a pipe nobody reads for a
 * while) then keeps no read of the store open, and the store's log is
 * copied back and emptied beside it as changes come.
 */
#ifndef TAVRIN_STORE_OUTPUTSPOOL_H
#define TAVRIN_STORE_OUTPUTSPOOL_H

#include <stddef.h>

#include <string>

namespace storetool {

// What a spool holds in memory; the rest goes to a temporary file.
const size_t kSpoolMemoryBytes = 64 * 1024 * 1024;

class OutputSpool {
public:
    OutputSpool() = default;
    ~OutputSpool();
    OutputSpool(const OutputSpool&) = delete;
    OutputSpool& operator=(const OutputSpool&) = delete;

    // Holds the bytes: in memory up to kSpoolMemoryBytes, past that in an
    // unnamed file of $TMPDIR (else /tmp) that only this process can
    // reach and that goes with it. False when that file cannot be made or
    // written, Failure() saying why.
    bool Write(const char* data, size_t size);
    // Writes everything held to fd, in the order given. False with errno
    // set when fd cannot be written; Failure() is then empty.
    bool WriteOut(int fd);

    // Why the temporary file failed, in words; empty when it did not.
    const std::string& Failure() const { return failure_; }

private:
    bool Spill();

    std::string memory_;
    int file_ = -1;
    std::string failure_;
};

}  // namespace storetool

#endif /* TAVRIN_STORE_OUTPUTSPOOL_H */
