#include "lib/sys/ZefMem.h"

#include "lib/base/WinApi.h"
#include "lib/sys/Elipsis.h"

#include <stdlib.h>
#include <string.h>

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MemBlockHeader) == 64, "the header is 64 bytes on 32-bit targets");
static_assert(offsetof(MemBlockHeader, guard) == 0, "guard opens the block");
static_assert(offsetof(MemBlockHeader, older) == 4, "header layout");
static_assert(offsetof(MemBlockHeader, newer) == 8, "header layout");
static_assert(offsetof(MemBlockHeader, tag) == 12, "header layout");
static_assert(offsetof(MemBlockHeader, caller) == 52, "header layout");
static_assert(offsetof(MemBlockHeader, dataSize) == 56, "header layout");
static_assert(offsetof(MemBlockHeader, mark) == 60, "header layout");
static_assert(MEM_BLOCK_OVERHEAD == 72, "header and trailer");
#else
/* Wider addresses: guard, 4 bytes of padding, then 8-byte address fields. */
static_assert(sizeof(MemBlockHeader) % sizeof(void*) == 0,
              "the user area behind the header stays pointer-aligned");
#endif

/* A block's byte count, header and trailer included, is a 32-bit quantity:
 * a larger request would wrap and the fill would run past the block. */
static const size_t kMaxBlockBytes = 0xFFFFFFFFu;

/* Written into the header in place of a null tag. */
static const char kNoTag[] = "?";

/* Serialises tagged allocations from the store of their tag to the end of
 * their allocation, so that no other tag is stored in between. Taken before
 * g_memBusy and never while holding it. */
static uint32_t g_memTagBusy = 0;

extern "C" {

uint32_t g_memBusy = 0;
const char* g_memPendingTag = NULL;
MemBlockHeader* g_memHead = NULL;
uint32_t g_memCount = 0;
uint32_t g_memBytes = 0;
MemRecentEntry g_memRecent[MEM_RECENT_COUNT];
uint32_t g_memRecentIndex = 0;
uint32_t g_memMark = 1;
MemHeapFunc g_memHeapAlloc = malloc;

}

/* Waits until the counter is zero and raises it, seeing the zero and
 * raising it in one atomic step so that two threads cannot both pass. */
static void BusyRaise(uint32_t* counter)
{
    for (;;) {
        while (__atomic_load_n(counter, __ATOMIC_ACQUIRE) != 0)
            SleepMs(1);
        uint32_t seen = 0;
        if (__atomic_compare_exchange_n(counter, &seen, seen + 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
    }
}

static void BusyLower(uint32_t* counter)
{
    __atomic_fetch_sub(counter, 1, __ATOMIC_RELEASE);
}

/* At most MEM_TAG_SIZE - 1 characters of text, the rest of the field NUL. */
static void CopyTag(char* field, const char* text)
{
    memset(field, 0, MEM_TAG_SIZE);
    for (size_t i = 0; i < MEM_TAG_SIZE - 1 && text[i] != '\0'; ++i)
        field[i] = text[i];
}

extern "C" {

void SleepMs(uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        Sleep(1);
}

void* MemAllocCore(uint32_t size, const void* caller)
{
    void* q = NULL;
    if (size <= kMaxBlockBytes - MEM_BLOCK_OVERHEAD)
        q = g_memHeapAlloc(size + MEM_BLOCK_OVERHEAD);
    ASSERT(q);
    if (q == NULL)
        return NULL;

    memset(q, MEM_FILL_BYTE, size + MEM_BLOCK_OVERHEAD);

    /* Read once: the header and the ring must name the same tag. */
    const char* pendingTag = __atomic_load_n(&g_memPendingTag, __ATOMIC_RELAXED);
    MemBlockHeader* header = (MemBlockHeader*)q;
    header->caller = caller;
    CopyTag(header->tag, pendingTag != NULL ? pendingTag : kNoTag);
    header->older = NULL;
    header->newer = NULL;
    header->dataSize = size;
    header->mark = g_memMark;
    header->guard = MEM_GUARD;

    if (g_memHead != NULL) {
        g_memHead->newer = header;
        header->older = g_memHead;
    }
    g_memHead = header;

    g_memCount += 1;
    g_memBytes += size;

    g_memRecentIndex = (g_memRecentIndex + 1) % MEM_RECENT_COUNT;
    g_memRecent[g_memRecentIndex].block = header;
    g_memRecent[g_memRecentIndex].tag = pendingTag;

    return (char*)header + sizeof(MemBlockHeader);
}

__attribute__((noinline)) void* MemAlloc(uint32_t size)
{
    const void* caller = __builtin_return_address(0);
    BusyRaise(&g_memBusy);
    void* block = MemAllocCore(size, caller);
    BusyLower(&g_memBusy);
    return block;
}

__attribute__((noinline)) void* MemAllocTagged(const char* tag, uint32_t size)
{
    BusyRaise(&g_memTagBusy);
    __atomic_store_n(&g_memPendingTag, tag, __ATOMIC_RELAXED);
    void* block = MemAlloc(size);
    BusyLower(&g_memTagBusy);
    return block;
}

}
