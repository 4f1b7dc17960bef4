/*
 * The tracking allocator. Every block it hands out is one heap request laid
 * out as
 *
 *   | MemBlockHeader | user area (dataSize bytes) | trailer (8 bytes) |
 *   ^ header address ^ what the caller receives
 *
 * and filled with MEM_FILL_BYTE before the header is written, so the user
 * area starts out as fill and the trailer keeps it behind the caller's
 * bytes. Blocks are linked into a live list, newest first, counted, and the
 * 16 latest are remembered in a ring. Blocks are never released.
 *
 * One allocation runs at a time: g_memBusy is raised on entry with one
 * atomic step and waiters poll it every millisecond. The lock is not
 * re-entrant, so an assertion handler reached from inside an allocation
 * must not allocate here.
 */
#ifndef TAVRIN_ZEFMEM_H
#define TAVRIN_ZEFMEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEM_GUARD 0xFDFDFDFDu /* opens every header */
#define MEM_FILL_BYTE 0x1C    /* fresh memory, user area and trailer */
#define MEM_TAG_SIZE 40       /* header tag field, terminator included */
#define MEM_TRAILER_SIZE 8    /* fill bytes behind the user area */
#define MEM_RECENT_COUNT 16   /* slots in the ring of latest allocations */

/*
 * The header in front of every user area. On 32-bit targets it is 64 bytes
 * with no padding:
 *
 *   0  guard     4  older     8  newer    12  tag[40]
 *  52  caller   56  dataSize  60  mark
 *
 * On 64-bit targets the three address fields widen to 8 bytes and older is
 * aligned after 4 bytes of padding behind guard, so the header comes to 80
 * bytes; the user area still follows it directly, 8-byte aligned.
 */
typedef struct MemBlockHeader {
    uint32_t guard;                /* MEM_GUARD */
    struct MemBlockHeader* older;  /* next older live block; null for the oldest */
    struct MemBlockHeader* newer;  /* next newer live block; null for the newest */
    char tag[MEM_TAG_SIZE];        /* at most 39 characters, NUL-padded; last byte always NUL */
    const void* caller;            /* code address of the allocating call */
    uint32_t dataSize;             /* requested size in bytes */
    uint32_t mark;                 /* g_memMark at the allocation */
} MemBlockHeader;

/* Heap bytes that a block needs besides its user area. */
#define MEM_BLOCK_OVERHEAD (sizeof(MemBlockHeader) + MEM_TRAILER_SIZE)

typedef struct MemRecentEntry {
    MemBlockHeader* block; /* header of the allocated block */
    const char* tag;       /* g_memPendingTag at the allocation, not a copy; may be null */
} MemRecentEntry;

/* Obtains the bytes of one block; returns null when it has none. */
typedef void* (*MemHeapFunc)(size_t byteCount);

/* Allocator state, all zero at load except g_memMark. g_memBusy and
 * g_memPendingTag are read and written with atomic operations; the rest is
 * written only while g_memBusy is held. */
extern uint32_t g_memBusy;                /* allocations in progress; non-zero: busy */
extern const char* g_memPendingTag;       /* tag for the next allocation; null at load */
extern MemBlockHeader* g_memHead;         /* newest live block; null while none */
extern uint32_t g_memCount;               /* blocks on the live list */
extern uint32_t g_memBytes;               /* sum of their dataSize, wrapping at 32 bits */
extern MemRecentEntry g_memRecent[MEM_RECENT_COUNT]; /* the latest allocations */
extern uint32_t g_memRecentIndex;         /* slot of the latest entry, 0 to 15 */
extern uint32_t g_memMark;                /* copied into every header; 1 at load */

/* Where blocks come from: the standard library's heap by default. A plain
 * writable pointer, so a test can stand in a heap that runs dry. */
extern MemHeapFunc g_memHeapAlloc;

/* Makes tag the pending tag and allocates size bytes through MemAlloc, as
 * one step against other tagged allocations. Returns the user area, or
 * null when the heap had no block (after the "q" report). */
void* MemAllocTagged(const char* tag, uint32_t size);

/* The locked level: waits for the allocator, holds it across MemAllocCore
 * and records its own return address as the caller. Never inlined, so that
 * address is the call site in whoever called it. */
void* MemAlloc(uint32_t size);

/* Builds one block and links it in. Expects g_memBusy to be held. Returns
 * the user area, or null when the heap cannot supply size plus the
 * overhead, a size whose block does not fit in 32 bits included; nothing
 * is then written. */
void* MemAllocCore(uint32_t size, const void* caller);

/* Sleeps 1 millisecond, count times. */
void SleepMs(uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_ZEFMEM_H */
