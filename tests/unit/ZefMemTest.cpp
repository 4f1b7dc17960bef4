/*
 * Checks a tagging block allocator through its global state: the list of block headers, the
 * totals, the ring of recent allocations, the pending tag and the busy word. The fixture empties
 * the list, totals, ring and pending tag before each test, so the counts and slot numbers expected
 * below are absolute. Tests step back from a returned user pointer to its header, then compare
 * header, fill bytes and globals. Refusals are provoked by swapping the heap function pointer, and
 * the last two tests add threads to exercise the busy word.
 */
#include "lib/sys/ZefMem.h"

#include "lib/sys/Elipsis.h"

#include "support/AssertRecorder.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The header lies directly in front of the user area. NULL is not checked for, so the result may
// be dereferenced only after a successful allocation.
MemBlockHeader* HeaderOf(void* userArea)
{
    return (MemBlockHeader*)((char*)userArea - sizeof(MemBlockHeader));
}

/* A heap that has nothing, and remembers what it was asked for. */
size_t g_heapAsked;
// Tells a size refused before the heap was reached (0) from a request the heap itself turned down
// (1).
int g_heapCalls;
void* EmptyHeap(size_t byteCount)
{
    g_heapAsked = byteCount;
    g_heapCalls += 1;
    return NULL;
}

/*
 * Each test starts from the allocator's state at load and an assertion
 * handler that counts reports. Blocks from before stay allocated (nothing
 * releases them); the state that lists them is put back afterwards.
 */
class ZefMemTest : public ::testing::Test {
protected:
    // The busy word is neither saved nor reset here, so a test that sets it must clear it again or
    // later allocations would wait on it.
    void SetUp() override
    {
        savedHead_ = g_memHead;
        savedCount_ = g_memCount;
        savedBytes_ = g_memBytes;
        savedIndex_ = g_memRecentIndex;
        savedTag_ = g_memPendingTag;
        memcpy(savedRecent_, g_memRecent, sizeof savedRecent_);
        savedHeap_ = g_memHeapAlloc;

        // With an empty list the test's first block gets a null older link. That is where the walk
        // in TearDown stops, so blocks from before the test are not freed.
        g_memHead = NULL;
        g_memCount = 0;
        g_memBytes = 0;
        g_memRecentIndex = 0;
        g_memPendingTag = NULL;
        memset(g_memRecent, 0, sizeof g_memRecent);
        AssertRecorder::Clear();
        g_heapAsked = 0;
        g_heapCalls = 0;
    }

    void TearDown() override
    {
        // The allocator never gives a block back, but a test's blocks are
        // unreachable once the list from before is put back: they go back
        // to the heap, so that leak detection sees only what the code under
        // test keeps. Every block the default heap gave is one request
        // starting at its header.
        for (MemBlockHeader* h = g_memHead; h != NULL;) {
            // The link is read first because it lies inside the memory being freed.
            MemBlockHeader* older = h->older;
            free(h);
            h = older;
        }
        // Must follow the loop, which starts from the head the test left behind.
        g_memHead = savedHead_;
        g_memCount = savedCount_;
        g_memBytes = savedBytes_;
        g_memRecentIndex = savedIndex_;
        g_memPendingTag = savedTag_;
        memcpy(g_memRecent, savedRecent_, sizeof savedRecent_);
        g_memHeapAlloc = savedHeap_;
    }

private:
    MemBlockHeader* savedHead_;
    uint32_t savedCount_;
    uint32_t savedBytes_;
    uint32_t savedIndex_;
    const char* savedTag_;
    MemRecentEntry savedRecent_[MEM_RECENT_COUNT];
    // Constructed with the fixture object, so it is in place before SetUp clears the record and
    // lasts until after TearDown.
    AssertRecorder asserts_;  // records reports for the test, then puts the handler back
    MemHeapFunc savedHeap_;
};

TEST_F(ZefMemTest, FirstAndSecondAllocationsLinkNewestFirst)
{
    static const char kFirst[] = "first";
    static const char kSecond[] = "second";

    void* a = MemAllocTagged(kFirst, 10);
    ASSERT_NE(a, nullptr);
    MemBlockHeader* ha = HeaderOf(a);
    EXPECT_EQ(g_memHead, ha);
    EXPECT_EQ(ha->older, nullptr);
    EXPECT_EQ(ha->newer, nullptr);
    EXPECT_EQ(ha->guard, MEM_GUARD);
    EXPECT_EQ(ha->dataSize, 10u);
    EXPECT_EQ(ha->mark, 1u);
    EXPECT_STREQ(ha->tag, "first");
    EXPECT_EQ(g_memCount, 1u);
    EXPECT_EQ(g_memBytes, 10u);
    // The index names the slot written last. It starts at 0, so the first entry goes to slot 1 and
    // slot 0 stays empty for now.
    EXPECT_EQ(g_memRecentIndex, 1u);
    EXPECT_EQ(g_memRecent[1].block, ha);
    // Compares addresses, not text: the ring keeps the caller's pointer while the header holds a
    // copy of the characters. The tags are named arrays so that both sides are sure to be the same
    // object.
    EXPECT_EQ(g_memRecent[1].tag, kFirst);
    EXPECT_EQ(g_memRecent[0].block, nullptr);
    EXPECT_EQ(g_memRecent[0].tag, nullptr);

    void* b = MemAllocTagged(kSecond, 20);
    ASSERT_NE(b, nullptr);
    MemBlockHeader* hb = HeaderOf(b);
    EXPECT_EQ(g_memHead, hb);
    EXPECT_EQ(ha->newer, hb);
    EXPECT_EQ(ha->older, nullptr);
    EXPECT_EQ(hb->older, ha);
    EXPECT_EQ(hb->newer, nullptr);
    // The same value as on the first block, so the mark is not a running number.
    EXPECT_EQ(hb->mark, 1u);
    EXPECT_EQ(g_memCount, 2u);
    // 10 + 20: the total counts requested bytes, without headers or trailers.
    EXPECT_EQ(g_memBytes, 30u);
    EXPECT_EQ(g_memRecentIndex, 2u);
    EXPECT_EQ(g_memRecent[2].block, hb);
    EXPECT_EQ(g_memRecent[2].tag, kSecond);
    EXPECT_EQ(g_memRecent[1].block, ha);
    EXPECT_EQ(AssertRecorder::Count(), 0);
}

TEST_F(ZefMemTest, RingFillsSlotsOneToFifteenThenZeroAndOverwritesOldest)
{
    static const char* const kTags[] = {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9",
                                        "r10", "r11", "r12", "r13", "r14", "r15", "r16", "r17"};
    MemBlockHeader* blocks[17];
    for (int n = 1; n <= 17; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        blocks[n - 1] = HeaderOf(MemAllocTagged(kTags[n - 1], (uint32_t)n));
        // With 16 slots, allocation 15 goes to slot 15, allocation 16 to slot 0, and allocation 17
        // to slot 1, over the first entry.
        uint32_t slot = (uint32_t)n % MEM_RECENT_COUNT;
        EXPECT_EQ(g_memRecentIndex, slot);
        EXPECT_EQ(g_memRecent[slot].block, blocks[n - 1]);
        EXPECT_EQ(g_memRecent[slot].tag, kTags[n - 1]);
        // The last moment at which slot 1 still holds the first block; the next round overwrites
        // it.
        if (n == 16) {
            for (uint32_t s = 1; s < MEM_RECENT_COUNT; ++s)
                EXPECT_EQ(g_memRecent[s].block, blocks[s - 1]) << "slot " << s;
        }
    }
    EXPECT_EQ(g_memRecent[0].block, blocks[15]);
    EXPECT_EQ(g_memRecent[1].block, blocks[16]);
    EXPECT_EQ(g_memRecent[2].block, blocks[1]);
    EXPECT_EQ(g_memCount, 17u);
    // Allocation n asks for n bytes, so the sum is 1 + 2 + ... + 17 = 153.
    EXPECT_EQ(g_memBytes, 17u * 18u / 2u);
}

TEST_F(ZefMemTest, ZeroByteBlockIsHeaderAndTrailer)
{
    // Gives the totals a starting value, so the empty block must raise the count to 2 yet leave
    // the bytes at 5.
    MemAllocTagged("before", 5);
    unsigned char* p = (unsigned char*)MemAllocTagged("zero", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(g_memCount, 2u);
    EXPECT_EQ(g_memBytes, 5u);
    EXPECT_EQ(HeaderOf(p)->dataSize, 0u);
    EXPECT_EQ(g_memHead, HeaderOf(p));
    // With no user bytes the trailer begins right at the returned pointer.
    for (int i = 0; i < MEM_TRAILER_SIZE; ++i)
        EXPECT_EQ(p[i], MEM_FILL_BYTE) << "trailer byte " << i;
}

TEST_F(ZefMemTest, UserAreaAndTrailerAreFillAndHeaderOpensWithGuard)
{
    static const uint32_t kSizes[] = {1, 3, 37, 64, 4096};
    for (uint32_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        unsigned char* p = (unsigned char*)MemAllocTagged("fill", size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(HeaderOf(p)->dataSize, size);
        // Mismatches are summed so that a bad 4096-byte block gives one failure instead of
        // thousands.
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < size + MEM_TRAILER_SIZE; ++i)
            wrong += (p[i] != MEM_FILL_BYTE);
        EXPECT_EQ(wrong, 0u);
        const unsigned char* header = (const unsigned char*)HeaderOf(p);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(header[i], 0xFD) << "header byte " << i;
    }
}

TEST_F(ZefMemTest, TagIsCutToThirtyNineCharactersAndPaddedWithNul)
{
    struct Row {
        const char* tag;
        const char* stored;
    };
    static const Row kRows[] = {
        {"0123456789012345678901234567890123456789012",  // 43 characters
         "012345678901234567890123456789012345678"},
        {"abcdefghijabcdefghijabcdefghijabcdefghi",  // 39 characters: whole
         "abcdefghijabcdefghijabcdefghijabcdefghi"},
        {"abcdefghijabcdefghijabcdefghijabcdefghij",  // 40 characters
         "abcdefghijabcdefghijabcdefghijabcdefghi"},
        {"ab", "ab"},
        {"", ""},
        {nullptr, "?"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.tag ? row.tag : "(null tag)");
        MemBlockHeader* h = HeaderOf(MemAllocTagged(row.tag, 4));
        size_t len = strlen(row.stored);
        // Built from a known length, so a missing terminator is caught by the loop below instead
        // of letting a string read run past the field.
        EXPECT_EQ(std::string(h->tag, len), row.stored);
        for (size_t i = len; i < MEM_TAG_SIZE; ++i)
            EXPECT_EQ(h->tag[i], '\0') << "tag byte " << i;
        EXPECT_EQ(g_memRecent[g_memRecentIndex].block, h);
        // The ring holds the pointer exactly as passed: the null row has "?" in its header but
        // nullptr here.
        EXPECT_EQ(g_memRecent[g_memRecentIndex].tag, row.tag);
    }
}

TEST_F(ZefMemTest, PlainAllocationTakesThePendingTag)
{
    static const char kTag[] = "pending";
    MemBlockHeader* untagged = HeaderOf(MemAlloc(4));
    EXPECT_STREQ(untagged->tag, "?");
    EXPECT_EQ(g_memRecent[g_memRecentIndex].tag, nullptr);

    MemAllocTagged(kTag, 4);
    MemBlockHeader* after = HeaderOf(MemAlloc(4));
    EXPECT_STREQ(after->tag, "pending");
    EXPECT_EQ(g_memRecent[g_memRecentIndex].tag, kTag);
    // A plain allocation does not use the pending tag up, so further ones would carry it too.
    EXPECT_EQ(g_memPendingTag, kTag);
}

/* Two tagged calls from different places. */
__attribute__((noinline)) void* TaggedFromHere(uint32_t size)
{
    return MemAllocTagged("here", size);
}

// The memset leaves work to do after the allocation, so that call cannot become a tail jump, and
// it makes this body differ from TaggedFromHere. The pointer is not checked, so the allocation
// must succeed.
__attribute__((noinline)) void* TaggedFromThere(uint32_t size)
{
    void* p = MemAllocTagged("there", size);
    memset(p, 0, size);
    return p;
}

// Tagged requests all reach MemAlloc from the same spot, so their caller field cannot tell who
// asked; the tag has to do that.
TEST_F(ZefMemTest, TaggedAllocationsRecordTheCallInsideMemAllocTagged)
{
    // MemAllocTagged is a handful of instructions around its call into
    // MemAlloc; the address after that call lies well within this bound.
    const uintptr_t kTaggedCodeBound = 512;

    const void* here = HeaderOf(TaggedFromHere(8))->caller;
    const void* there = HeaderOf(TaggedFromThere(8))->caller;
    EXPECT_EQ(here, there);

    uintptr_t entry = (uintptr_t)&MemAllocTagged;
    uintptr_t callerAt = (uintptr_t)here;
    // Strictly greater, because a return address lies behind the call instruction and so cannot be
    // the entry itself.
    EXPECT_GT(callerAt, entry);
    EXPECT_LT(callerAt, entry + kTaggedCodeBound);

    // A plain call records its own call site instead.
    const void* plain = HeaderOf(MemAlloc(8))->caller;
    EXPECT_NE(plain, here);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(HeaderOf(TaggedFromHere(1))->caller, here);
}

TEST_F(ZefMemTest, FailedHeapRequestReportsAndWritesNothing)
{
    // One block already on the list gives a stray write something to disturb: its newer link, the
    // totals and a used ring slot are all compared afterwards.
    MemBlockHeader* before = HeaderOf(MemAllocTagged("kept", 6));
    uint32_t index = g_memRecentIndex;
    MemRecentEntry ring[MEM_RECENT_COUNT];
    memcpy(ring, g_memRecent, sizeof ring);

    g_memHeapAlloc = EmptyHeap;
    void* p = MemAllocTagged("lost", 10);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_heapCalls, 1);
    EXPECT_EQ(g_heapAsked, 10u + MEM_BLOCK_OVERHEAD);
    EXPECT_EQ(AssertRecorder::Count(), 1);
    EXPECT_EQ(AssertRecorder::Last().expr, "q");
    EXPECT_EQ(AssertRecorder::Last().file, "lib/sys/ZefMem.cpp");

    EXPECT_EQ(g_memHead, before);
    EXPECT_EQ(before->newer, nullptr);
    EXPECT_EQ(g_memCount, 1u);
    EXPECT_EQ(g_memBytes, 6u);
    EXPECT_EQ(g_memRecentIndex, index);
    EXPECT_EQ(memcmp(ring, g_memRecent, sizeof ring), 0);
    EXPECT_EQ(__atomic_load_n(&g_memBusy, __ATOMIC_SEQ_CST), 0u);

    // The lock was released: the next allocation goes through.
    g_memHeapAlloc = malloc;
    // The heap is malloc again because TearDown hands every listed block to free. A busy word left
    // set would make this call hang.
    void* next = MemAllocTagged("next", 3);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(HeaderOf(next)->older, before);
    EXPECT_EQ(g_memCount, 2u);
}

TEST_F(ZefMemTest, SizeWhoseBlockExceeds32BitsIsRefusedWithoutAskingTheHeap)
{
    struct Row {
        uint32_t size;
        bool heapAsked;
    };
    // In the second row size plus overhead is exactly 2^32, which would wrap to 0 in 32 bits and
    // ask for a block too small for its own header.
    static const Row kRows[] = {
        {(uint32_t)(0xFFFFFFFFu - MEM_BLOCK_OVERHEAD), true},  // block of exactly 2^32 - 1
        {(uint32_t)(0xFFFFFFFFu - MEM_BLOCK_OVERHEAD + 1), false},
        {0xFFFFFFFFu - 8, false},
        {0xFFFFFFFFu, false},
    };
    // Also keeps the first row, which does reach the heap, from really reserving 4 GB.
    g_memHeapAlloc = EmptyHeap;
    for (const Row& row : kRows) {
        SCOPED_TRACE("size " + std::to_string(row.size));
        g_heapCalls = 0;
        AssertRecorder::Clear();
        EXPECT_EQ(MemAllocTagged("huge", row.size), nullptr);
        EXPECT_EQ(g_heapCalls, row.heapAsked ? 1 : 0);
        // Checked for this case alone, since g_heapAsked is not reset per row and would still show
        // an earlier request.
        if (row.heapAsked) {
            EXPECT_EQ(g_heapAsked, 0xFFFFFFFFu);
        }
        EXPECT_EQ(AssertRecorder::Count(), 1);
        EXPECT_EQ(AssertRecorder::Last().expr, "q");
    }
    EXPECT_EQ(g_memHead, nullptr);
    EXPECT_EQ(g_memCount, 0u);
    EXPECT_EQ(g_memBytes, 0u);
    EXPECT_EQ(g_memRecentIndex, 0u);
    EXPECT_EQ(__atomic_load_n(&g_memBusy, __ATOMIC_SEQ_CST), 0u);
}

TEST_F(ZefMemTest, CallerWaitsWhileBusyAndGoesOnWhenFree)
{
    // The test itself plays the thread that holds the lock.
    __atomic_store_n(&g_memBusy, 1u, __ATOMIC_SEQ_CST);
    std::atomic<void*> got{nullptr};
    std::thread waiter([&got] { got = MemAllocTagged("waiter", 5); });

    // However long the waiter has run, it cannot have passed the lock.
    SleepMs(30);
    // Checks before the join must not be ASSERTs: returning early would destroy a joinable thread,
    // which terminates the process.
    EXPECT_EQ(got.load(), nullptr);
    EXPECT_EQ(__atomic_load_n(&g_memCount, __ATOMIC_SEQ_CST), 0u);

    __atomic_store_n(&g_memBusy, 0u, __ATOMIC_SEQ_CST);
    waiter.join();
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(g_memHead, HeaderOf(got.load()));
    EXPECT_EQ(g_memCount, 1u);
    EXPECT_EQ(__atomic_load_n(&g_memBusy, __ATOMIC_SEQ_CST), 0u);
}

/*
 * Several threads allocate at once, each with its own tag and a size that
 * names the thread, plus one thread of untagged allocations. Every block
 * must be on the list exactly once, linked both ways, and every tagged
 * block must carry the tag of the thread that allocated it.
 */
TEST_F(ZefMemTest, ConcurrentAllocationsAreEachCountedOnceAndCarryTheirOwnTag)
{
    static const char* const kThreadTags[] = {"thread-0", "thread-1", "thread-2", "thread-3",
                                              "thread-4", "thread-5", "thread-6", "thread-7"};
    const int kTaggedThreads = 8;
    static constexpr int kPerThread = 2000;
    // Tagged sizes run from 8 to 15, so a size of 4 marks a plain block, and every tagged block
    // has room for the two words written below.
    static constexpr uint32_t kPlainSize = 4;  // tagged sizes are 8 + thread number
    static constexpr uint32_t kPlainMarker = 0xA5A5A5A5u;

    // Held until every thread exists, so that they all contend from the start.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kTaggedThreads; ++t) {
        threads.emplace_back([t, &go] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                uint32_t* p = (uint32_t*)MemAllocTagged(kThreadTags[t], 8 + (uint32_t)t);
                // Thread number and round identify the block when the list is walked later.
                p[0] = (uint32_t)t;
                p[1] = (uint32_t)i;
            }
        });
    }
    threads.emplace_back([&go] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i)
            *(uint32_t*)MemAlloc(kPlainSize) = kPlainMarker;
    });
    go = true;
    for (std::thread& th : threads)
        th.join();

    const uint32_t total = (uint32_t)((kTaggedThreads + 1) * kPerThread);
    // 2000 * 4 for the plain blocks plus 2000 * (8 + 9 + ... + 15) for the tagged ones: 8000 +
    // 184000 = 192000.
    uint32_t bytes = kPerThread * kPlainSize;
    for (int t = 0; t < kTaggedThreads; ++t)
        bytes += kPerThread * (8 + (uint32_t)t);
    EXPECT_EQ(g_memCount, total);
    EXPECT_EQ(g_memBytes, bytes);
    EXPECT_EQ(g_memRecentIndex, total % MEM_RECENT_COUNT);
    EXPECT_EQ(__atomic_load_n(&g_memBusy, __ATOMIC_SEQ_CST), 0u);

    // One counter per tagged block: round 5 of thread 3 is entry 3 * 2000 + 5 = 6005.
    std::vector<int> seen(kTaggedThreads * kPerThread, 0);
    uint32_t walked = 0, plain = 0, badLinks = 0, badGuards = 0, badTags = 0, badBlocks = 0;
    ASSERT_NE(g_memHead, nullptr);
    EXPECT_EQ(g_memHead->newer, nullptr);
    // The bound ends the walk even if the links form a loop; walked then stops at total + 1 and
    // fails the comparison below.
    for (MemBlockHeader* h = g_memHead; h != NULL && walked <= total; h = h->older) {
        walked += 1;
        badGuards += (h->guard != MEM_GUARD);
        if (h->older != NULL)
            badLinks += (h->older->newer != h);
        const uint32_t* user = (const uint32_t*)(h + 1);
        if (h->dataSize == kPlainSize) {
            // Its tag is not compared, because which tag was pending depends on how the threads
            // interleaved.
            plain += 1;
            badBlocks += (user[0] != kPlainMarker);
            continue;
        }
        // A size below 8 wraps to a huge unsigned value, which the range check on the next line
        // rejects.
        uint32_t t = h->dataSize - 8;
        // These bounds also keep the indexes into kThreadTags and seen within range.
        if (t >= (uint32_t)kTaggedThreads || user[0] != t || user[1] >= (uint32_t)kPerThread) {
            badBlocks += 1;
            continue;
        }
        badTags += (strcmp(h->tag, kThreadTags[t]) != 0);
        seen[t * kPerThread + user[1]] += 1;
    }
    EXPECT_EQ(walked, total);
    EXPECT_EQ(plain, (uint32_t)kPerThread);
    EXPECT_EQ(badLinks, 0u);
    EXPECT_EQ(badGuards, 0u);
    EXPECT_EQ(badTags, 0u);
    EXPECT_EQ(badBlocks, 0u);
    int notOnce = 0;
    // Catches lost blocks (0) as well as blocks met twice (2).
    for (int n : seen)
        notOnce += (n != 1);
    EXPECT_EQ(notOnce, 0);
}

}  // namespace
