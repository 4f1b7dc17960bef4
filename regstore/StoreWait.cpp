/*
 * The bound on waiting, and the count of calls it runs from; see
 * StoreWait.h and kBusyTimeoutMs in SqliteStore.h.
 */
#include "StoreWait.h"

#include "SqliteStore.h"

#include <time.h>

namespace regdb {

namespace {

int g_busyTimeoutMs = kBusyTimeoutMs;
uint64_t g_calls = 0;

}  // namespace

int BusyTimeoutMs()
{
    return g_busyTimeoutMs;
}

void SetBusyTimeoutMs(int ms)
{
    g_busyTimeoutMs = ms;
}

void BeginCall()
{
    g_calls++;
}

uint64_t CurrentCall()
{
    return g_calls;
}

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t WaitLeftMs()
{
    static uint64_t call = ~(uint64_t)0;
    static int64_t start = 0;
    int64_t now = NowMs();
    if (call != g_calls) {
        call = g_calls;
        start = now;
    }
    int64_t left = g_busyTimeoutMs - (now - start);
    return left > 0 ? left : 0;
}

}  // namespace regdb
