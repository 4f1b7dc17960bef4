/*
 * An export's writing on a thread of its own. The walk through the store
 * records each section and value in large batches and goes on reading;
 * the thread makes their text (escaping, widening to UTF-16) and writes
 * it, so that the reading of the store and the writing of the file
 * overlap instead of taking turns. The batches in flight are bounded, so
 * that the memory stays small whatever the store's size, and the bytes
 * written are those the writer would write called in turn.
 */
#ifndef TAVRIN_STORE_WRITERTHREAD_H
#define TAVRIN_STORE_WRITERTHREAD_H

#include "lib/base/Visibility.h"
#include "regfile/RegFile.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace storetool TAVRIN_HIDDEN {

class WriterThread {
public:
    // Starts the thread that calls writer; Started() is false when the
    // system would not give one, and the caller then calls writer itself.
    explicit WriterThread(regfile::Writer& writer);
    // Lets the thread write what it was given, and waits for it.
    ~WriterThread();
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    bool Started() const { return thread_.joinable(); }

    // As regfile::Writer's: recorded for the thread. False once the
    // writer has failed (noticed a batch later at most), and from then on.
    bool Key(std::string_view path);
    bool Value(std::string_view name, DWORD type, std::string_view data);

    // Hands on what is left and waits until the thread has given all to
    // the writer: false when the writer failed. The writer is then the
    // caller's again (its Finish is still to call). What the writer threw
    // on the thread (out of memory) is thrown here, so that it is said as
    // any failure of the command is.
    bool End();

private:
    // Records in bytes[0, used) of room bytes, left unset beyond: a new
    // batch costs no clearing of its room.
    struct Batch {
        std::unique_ptr<char[]> bytes;
        size_t room = 0;
        size_t used = 0;
    };

    char* Room(size_t size);
    bool Hand();
    bool Join();
    void Run();
    bool Replay(const Batch& batch);

    regfile::Writer& writer_;
    Batch batch_;  // being recorded

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> full_;      // recorded, for the thread, in order
    std::vector<Batch> spare_;    // written, their room kept for the next batches
    bool ended_ = false;          // nothing more will come
    bool failed_ = false;         // the writer returned false, or threw
    std::exception_ptr thrown_;   // what it threw
    std::thread thread_;
};

}  // namespace storetool

#endif /* TAVRIN_STORE_WRITERTHREAD_H */
