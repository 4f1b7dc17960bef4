/*
 * The export's writer on a thread of its own; see WriterThread.h.
 */
#include "WriterThread.h"

#include <string.h>

#include <algorithm>
#include <system_error>

namespace storetool {

namespace {

// A batch is handed on once it holds this much: few enough hand-overs
// that their locking costs nothing, small enough that the thread starts
// at once and that the last batch, written after the read has ended, is
// done soon.
const size_t kBatchBytes = 256 * 1024;
// Batches waiting for the thread at most, 64 MiB; the walk waits beyond
// that. The thread keeps up with the walk, and the batches wait only
// while the output stands still, as while a large file that the export
// replaces is emptied (its cached pages dropped: a quarter of a second
// for a store of a million ProgIDs), which the walk then need not wait
// for.
const size_t kMostWaiting = 256;

// A batch is a run of records: 'K', the path's size, the path; or 'V',
// the type, the name's size, the data's size, the name, the data. Each
// is copied in whole, so that nothing refers to the store's rows.
const char kKeyRecord = 'K';
const char kValueRecord = 'V';

class RecordReader {
public:
    RecordReader(const char* at, size_t size) : at_(at), end_(at + size) {}
    bool AtEnd() const { return at_ == end_; }
    char Tag() { return *at_++; }
    size_t Size()
    {
        size_t n;
        memcpy(&n, at_, sizeof n);
        at_ += sizeof n;
        return n;
    }
    std::string_view Bytes(size_t size)
    {
        std::string_view bytes(at_, size);
        at_ += size;
        return bytes;
    }

private:
    const char* at_;
    const char* end_;
};

}  // namespace

WriterThread::WriterThread(regfile::Writer& writer) : writer_(writer)
{
    // Every batch there is, so that the thread's putting one back never
    // needs memory.
    spare_.reserve(kMostWaiting + 2);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No thread to be had: Started() tells the caller to write in turn.
    }
}

WriterThread::~WriterThread()
{
    if (thread_.joinable())
        Join();
}

// Where the next size bytes of the batch go: the batch grows only for a
// value larger than the batches are.
inline char* WriterThread::Room(size_t size)
{
    if (batch_.used + size > batch_.room) {
        size_t room = std::max(batch_.used + size, kBatchBytes + kBatchBytes / 4);
        std::unique_ptr<char[]> bytes(new char[room]);
        if (batch_.used > 0)
            memcpy(bytes.get(), batch_.bytes.get(), batch_.used);
        batch_.bytes = std::move(bytes);
        batch_.room = room;
    }
    char* at = batch_.bytes.get() + batch_.used;
    batch_.used += size;
    return at;
}

bool WriterThread::Key(std::string_view path)
{
    size_t size = path.size();
    char* at = Room(1 + sizeof size + size);
    *at++ = kKeyRecord;
    memcpy(at, &size, sizeof size);
    memcpy(at + sizeof size, path.data(), size);
    return batch_.used < kBatchBytes || Hand();
}

bool WriterThread::Value(std::string_view name, DWORD type, std::string_view data)
{
    size_t sizes[3] = {(size_t)type, name.size(), data.size()};
    char* at = Room(1 + sizeof sizes + name.size() + data.size());
    *at++ = kValueRecord;
    memcpy(at, sizes, sizeof sizes);
    at += sizeof sizes;
    memcpy(at, name.data(), name.size());
    memcpy(at + name.size(), data.data(), data.size());
    return batch_.used < kBatchBytes || Hand();
}

bool WriterThread::Hand()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || full_.size() < kMostWaiting; });
    if (failed_) {
        batch_.used = 0;
        return false;
    }
    full_.push_back(std::move(batch_));
    batch_ = Batch();
    if (!spare_.empty()) {
        batch_ = std::move(spare_.back());
        spare_.pop_back();
    }
    changed_.notify_all();
    return true;
}

bool WriterThread::End()
{
    if (!thread_.joinable())
        return false;
    bool handed = batch_.used == 0 || Hand();
    bool written = Join();
    if (thrown_)
        std::rethrow_exception(thrown_);
    return handed && written;
}

// What is handed on is written, unless the writer failed; then the thread ends.
bool WriterThread::Join()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    thread_.join();
    return !failed_;
}

void WriterThread::Run()
{
    for (;;) {
        Batch batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return ended_ || !full_.empty(); });
            if (full_.empty())
                return;
            batch = std::move(full_.front());
            full_.pop_front();
        }
        bool written = false;
        try {
            written = Replay(batch);
        } catch (...) {
            thrown_ = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        batch.used = 0;
        spare_.push_back(std::move(batch));
        if (!written)
            failed_ = true;
        changed_.notify_all();
        if (!written)
            return;
    }
}

bool WriterThread::Replay(const Batch& batch)
{
    RecordReader in(batch.bytes.get(), batch.used);
    while (!in.AtEnd()) {
        if (in.Tag() == kKeyRecord) {
            if (!writer_.Key(in.Bytes(in.Size())))
                return false;
            continue;
        }
        DWORD type = (DWORD)in.Size();
        size_t nameSize = in.Size();
        size_t dataSize = in.Size();
        std::string_view name = in.Bytes(nameSize);
        if (!writer_.Value(name, type, in.Bytes(dataSize)))
            return false;
    }
    return true;
}

}  // namespace storetool
