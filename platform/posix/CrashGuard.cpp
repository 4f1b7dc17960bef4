/*
 * The crash guard around a server's entry point, for platforms without
 * Windows. Implementation here must contain only POSIX specific code.
 *
 * A server that dies of a signal in its entry point gets a line on
 * standard error naming the file, the entry point and the signal; then the
 * signal's default action ends the process, so that the shell still sees
 * the signal as it always did. The handlers run on a stack of their own,
 * as an overflowed stack has no room left for them, and keep their text
 * in static storage, written with write(2). The caller's cleanup runs in
 * the handler too, once the text is out, so it must be as careful.
 */
#include "Platform.h"
#include "CrashText.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <exception>

namespace {

struct SignalWords {
    int signal;
    const char* name;
    const char* words;
};

const SignalWords kSignalWords[] = {
    {SIGSEGV, "SIGSEGV", "an access to memory it may not touch"},
    {SIGBUS, "SIGBUS", "an access to memory that is not there (a bus error)"},
    {SIGILL, "SIGILL", "an illegal instruction"},
    {SIGFPE, "SIGFPE", "an arithmetic error, such as a division by zero"},
    {SIGABRT, "SIGABRT", "abort() was called"},
};
const size_t kSignalCount = sizeof kSignalWords / sizeof kSignalWords[0];

// A fault this close below the stack's end is the stack running out.
const size_t kStackOverflowReach = 64 * 1024;

// The call that is guarded now; one at a time, on the thread that calls.
struct Guard {
    const char* filePath = nullptr;
    const char* entryName = nullptr;
    const char* stackLow = nullptr;  // the lowest address of the calling thread's stack, or null
    bool terminating = false;        // said already: a C++ exception that nothing caught
    struct sigaction previous[kSignalCount];
    stack_t previousStack;
    std::terminate_handler previousTerminate = nullptr;
};

Guard g_guard;
bool g_guarded = false;

alignas(16) char g_signalStack[128 * 1024];

void NoCleanup() {}

// Taken by the first handler that runs it: an abort() after terminate(),
// or a fault in the cleanup itself, finds the default.
std::atomic<PlatformCrashCleanup> g_cleanup{NoCleanup};
static_assert(std::atomic<PlatformCrashCleanup>::is_always_lock_free, "the cleanup is taken in a signal handler");

crashtext::Text g_text;

void Add(const char* text) { crashtext::Add(&g_text, text); }
void AddHex(uintptr_t value) { crashtext::AddHex(&g_text, value, 1); }

void Flush()
{
    size_t done = 0;
    while (done < g_text.used) {
        ssize_t n = write(2, g_text.bytes + done, g_text.used - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    crashtext::Clear(&g_text);
}

void AddCrashed() { crashtext::AddCrashed(&g_text, g_guard.filePath, g_guard.entryName); }

const void* InstructionOf(void* context)
{
    const ucontext_t* uc = (const ucontext_t*)context;
#if defined(__x86_64__)
    return (const void*)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__i386__)
    return (const void*)uc->uc_mcontext.gregs[REG_EIP];
#elif defined(__aarch64__)
    return (const void*)uc->uc_mcontext.pc;
#else
    (void)uc;
    return nullptr;
#endif
}

// "module+0xoffset" for the faulting instruction, when it is known.
void AddWhere(const void* instruction)
{
    Dl_info info;
    if (!instruction || !dladdr(instruction, &info) || !info.dli_fname || !info.dli_fbase)
        return;
    Add("tavrin: at ");
    Add(info.dli_fname);
    Add("+");
    AddHex((uintptr_t)instruction - (uintptr_t)info.dli_fbase);
    Add("\n");
}

bool IsStackOverflow(const void* address)
{
    const uintptr_t at = (uintptr_t)address;
    const uintptr_t low = (uintptr_t)g_guard.stackLow;
    return low != 0 && at < low + (uintptr_t)sysconf(_SC_PAGESIZE) && at + kStackOverflowReach >= low;
}

void ReportSignal(int signal, siginfo_t* info, void* context)
{
    const SignalWords* row = nullptr;
    for (const SignalWords& r : kSignalWords)
        if (r.signal == signal)
            row = &r;
    if (!(signal == SIGABRT && g_guard.terminating)) {
        AddCrashed();
        Add(row ? row->name : "a signal");
        Add(", ");
        if ((signal == SIGSEGV || signal == SIGBUS) && IsStackOverflow(info->si_addr)) {
            Add("a stack overflow");
        } else {
            Add(row ? row->words : "");
            if (signal == SIGSEGV || signal == SIGBUS) {
                Add(", at address ");
                AddHex((uintptr_t)info->si_addr);
            }
        }
        Add("\n");
        if (signal != SIGABRT)
            AddWhere(InstructionOf(context));
    }
    // What the server left in the C library's buffer; our own is out.
    fflush(stdout);
    Flush();
    g_cleanup.exchange(NoCleanup)();
    // The action is the default one again (SA_RESETHAND). Raised here it
    // stays pending until the handler returns, so that a signal that
    // another process sent ends the process too, not only a fault that
    // would come again.
    raise(signal);
}

// A C++ exception that left the entry point uncaught ends in terminate(),
// as it always did; only its words come first.
void ReportTerminate()
{
    AddCrashed();
    Add("a C++ exception that nothing caught");
    std::exception_ptr thrown = std::current_exception();
    if (thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            Add(" (");
            Add(e.what());
            Add(")");
        } catch (...) {
        }
    }
    Add(", which ends in terminate() and abort()\n");
    Flush();
    g_guard.terminating = true;
    if (g_guard.previousTerminate)
        g_guard.previousTerminate();
    abort();
}

const char* StackLow()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return nullptr;
    void* low = nullptr;
    size_t size = 0;
    int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return got == 0 ? (const char*)low : nullptr;
}

}  // namespace

extern "C" void PlatformSetCrashCleanup(PlatformCrashCleanup cleanup)
{
    g_cleanup = cleanup ? cleanup : NoCleanup;
}

extern "C" HRESULT PlatformCallEntryPoint(PlatformEntryPoint entry, const char* filePath, const char* entryName)
{
    if (g_guarded)
        return entry();
    g_guarded = true;
    g_guard.filePath = filePath;
    g_guard.entryName = entryName;
    g_guard.stackLow = StackLow();
    g_guard.terminating = false;

    stack_t own = {};
    own.ss_sp = g_signalStack;
    own.ss_size = sizeof g_signalStack;
    bool ownStack = sigaltstack(&own, &g_guard.previousStack) == 0;
    struct sigaction action = {};
    action.sa_sigaction = ReportSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i)
        sigaction(kSignalWords[i].signal, &action, &g_guard.previous[i]);
    g_guard.previousTerminate = std::set_terminate(ReportTerminate);

    HRESULT result = entry();

    std::set_terminate(g_guard.previousTerminate);
    for (size_t i = 0; i < kSignalCount; ++i)
        sigaction(kSignalWords[i].signal, &g_guard.previous[i], nullptr);
    if (ownStack)
        sigaltstack(&g_guard.previousStack, nullptr);
    g_guarded = false;
    return result;
}
