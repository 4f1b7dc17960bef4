/*
 * The crash guard around a server's entry point, on Windows. Implementation
 * here must contain only Win32 specific code.
 *
 * A server that faults in its entry point would otherwise bring up the
 * error-reporting dialog (under Wine the debugger, whose report lands on
 * standard output), which holds an unattended script until someone clicks.
 * Here the top-level exception filter says what happened on standard error
 * and ends the process itself, with the exception code as its exit code:
 * what the system gives a crashed process, and what scripts may test.
 *
 * The filter may run on the last page of an overflowed stack, so it keeps
 * its text in static storage and writes it with WriteFile, through no lock
 * of the C library's; the caller's cleanup then runs on a thread of its
 * own, with a stack of its own.
 */
#include "Platform.h"
#include "CrashText.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

namespace {

// Thrown by a C++ compiler of Microsoft's: the code that its throw raises.
const DWORD kMicrosoftCxxException = 0xE06D7363;
// What GCC's unwinder raises for a throw ("GCC" and a kind in the first
// byte). One that reaches the top-level filter has no catch; the filter
// must let the thrower go on, so that its runtime calls terminate().
const DWORD kGccExceptionMask = 0x20FFFFFF;
const DWORD kGccException = 0x20474343;
const DWORD kFastFail = 0xC0000409;
const DWORD kHeapCorruption = 0xC0000374;
const ULONG kStackGuarantee = 64 * 1024;
// How long a crashed process waits for its cleanup's thread: one that
// cannot start (the loader's lock held by the crashed thread) or never
// ends must not keep it from ending.
const DWORD kCleanupWait = 10 * 1000;

struct ExceptionWords {
    DWORD code;
    const char* words;
};

// Access violations are said apart: with what was done at which address.
const ExceptionWords kExceptionWords[] = {
    {EXCEPTION_STACK_OVERFLOW, "a stack overflow"},
    {kMicrosoftCxxException, "a C++ exception that nothing caught (as a Microsoft C++ compiler's throw raises it)"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "an illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION, "a privileged instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "an integer division by zero"},
    {EXCEPTION_INT_OVERFLOW, "an integer overflow"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "a floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION, "an invalid floating-point operation"},
    {EXCEPTION_FLT_OVERFLOW, "a floating-point overflow"},
    {EXCEPTION_FLT_UNDERFLOW, "a floating-point underflow"},
    {EXCEPTION_FLT_STACK_CHECK, "a floating-point stack overflow or underflow"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "an array index out of bounds"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "a misaligned memory access"},
    {EXCEPTION_IN_PAGE_ERROR, "a page of memory that could not be read in"},
    {EXCEPTION_BREAKPOINT, "a breakpoint"},
    {EXCEPTION_SINGLE_STEP, "a single-step trap"},
    {EXCEPTION_INVALID_HANDLE, "an invalid handle"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "an exception continued that cannot be continued"},
    {EXCEPTION_INVALID_DISPOSITION, "an exception handler's invalid answer"},
    {kFastFail, "a fast fail (a stack buffer overrun found, or __fastfail)"},
    {kHeapCorruption, "a damaged heap"},
};

const char* AccessWords(ULONG_PTR kind)
{
    switch (kind) {
    case 0:
        return "reading";
    case 1:
        return "writing";
    case 8:
        return "executing";
    default:
        return "touching";
    }
}

// The call that is guarded now; one at a time, on the thread that calls.
struct Guard {
    const char* filePath = nullptr;
    const char* entryName = nullptr;
    LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
    bool cxxThrowSeen = false;  // a GCC throw reached the filter: nothing caught it
    ULONG_PTR serverBase = 0;   // the module that holds the entry point: its image's range
    ULONG_PTR serverSize = 0;
    char serverName[MAX_PATH] = "";
};

Guard g_guard;
bool g_guarded = false;

void NoCleanup() {}

PlatformCrashCleanup g_cleanup = NoCleanup;
PlatformCrashCleanup g_running = NoCleanup;  // the one that RunCleanup took

DWORD WINAPI CleanupThread(void*)
{
    g_running();
    return 0;
}

// The caller's cleanup, taken so that it runs once: a fault in it finds
// the default.
void RunCleanup(bool stackLeft)
{
    g_running = g_cleanup;
    g_cleanup = NoCleanup;
    if (stackLeft) {
        g_running();
        return;
    }
    HANDLE thread = CreateThread(nullptr, 0, CleanupThread, nullptr, 0, nullptr);
    if (thread) {
        WaitForSingleObject(thread, kCleanupWait);
        CloseHandle(thread);
    }
}

// The range and file of the module whose code is at address.
void FindServer(const void* address)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)address, &module) ||
        GetModuleFileNameA(module, g_guard.serverName, sizeof g_guard.serverName) == 0)
        return;
    g_guard.serverName[sizeof g_guard.serverName - 1] = '\0';
    // A loaded image's headers are mapped and were checked by the loader.
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)module;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)((const char*)module + dos->e_lfanew);
    g_guard.serverBase = (ULONG_PTR)module;
    g_guard.serverSize = nt->OptionalHeader.SizeOfImage;
}

crashtext::Text g_text;

void Add(const char* text) { crashtext::Add(&g_text, text); }
void AddHex(ULONG_PTR value, int digits) { crashtext::AddHex(&g_text, value, digits); }

// Lines go out as the C library's text mode writes them, in CR LF.
void AddLineEnd() { Add("\r\n"); }

void Flush()
{
    DWORD written = 0;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE)
        WriteFile(err, g_text.bytes, (DWORD)g_text.used, &written, nullptr);
    crashtext::Clear(&g_text);
}

void AddCrashed() { crashtext::AddCrashed(&g_text, g_guard.filePath, g_guard.entryName); }

void AddAt(const char* moduleName, ULONG_PTR offset)
{
    Add(moduleName);
    Add("+");
    AddHex(offset, 1);
}

// "module+0xoffset" for an address inside a loaded module, else the
// address. After a stack overflow the loader's calls may find no stack
// left, so then only the server's own module, known beforehand, is named.
void AddWhere(const void* address, bool stackLeft)
{
    const ULONG_PTR at = (ULONG_PTR)address;
    if (g_guard.serverBase && at >= g_guard.serverBase && at - g_guard.serverBase < g_guard.serverSize) {
        AddAt(g_guard.serverName, at - g_guard.serverBase);
        return;
    }
    HMODULE module = nullptr;
    char name[MAX_PATH];
    if (stackLeft && GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (LPCSTR)address, &module) &&
        GetModuleFileNameA(module, name, sizeof name) > 0) {
        name[sizeof name - 1] = '\0';
        AddAt(name, at - (ULONG_PTR)module);
        return;
    }
    Add("address ");
    AddHex((ULONG_PTR)address, 2 * (int)sizeof address);
}

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if ((record->ExceptionCode & kGccExceptionMask) == kGccException &&
        !(record->ExceptionFlags & EXCEPTION_NONCONTINUABLE)) {
        g_guard.cxxThrowSeen = true;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // After a stack overflow the stack left may hold no more than one
    // system call: the text is made without any, and written in one.
    const bool stackLeft = record->ExceptionCode != EXCEPTION_STACK_OVERFLOW;
    AddCrashed();
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        Add("an access violation ");
        Add(AccessWords(record->ExceptionInformation[0]));
        Add(" address ");
        AddHex(record->ExceptionInformation[1], 2 * (int)sizeof(ULONG_PTR));
    } else {
        const char* words = nullptr;
        for (const ExceptionWords& row : kExceptionWords)
            if (row.code == record->ExceptionCode)
                words = row.words;
        Add(words ? words : "an exception this tool does not know");
    }
    AddLineEnd();
    Add("tavrin: at ");
    AddWhere(record->ExceptionAddress, stackLeft);
    Add(", exception code ");
    AddHex(record->ExceptionCode, 8);
    Add(", which is the exit code");
    AddLineEnd();
    // Our own messages are out already; this is for what the server itself
    // left in the C library's buffer.
    if (stackLeft)
        fflush(stdout);
    Flush();
    RunCleanup(stackLeft);
    TerminateProcess(GetCurrentProcess(), record->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// A stack overflow is reported as soon as it is raised, before the search
// for a handler takes the little stack that is left: no server carries on
// after one.
LONG WINAPI ReportStackOverflow(EXCEPTION_POINTERS* pointers)
{
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW)
        return EXCEPTION_CONTINUE_SEARCH;
    return ReportCrash(pointers);
}

// The C library's abort() raises SIGABRT, and then ends the process with
// 3 once the handler returns: the code stays the one it always was.
void ReportAbort(int)
{
    AddCrashed();
    if (g_guard.cxxThrowSeen)
        Add("a C++ exception that nothing caught, which ended in terminate() and abort()");
    else
        Add("abort() was called (as terminate() does for a C++ exception that nothing caught)");
    AddLineEnd();
    fflush(stdout);
    Flush();
    RunCleanup(true);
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
    g_guard = Guard();
    g_guard.filePath = filePath;
    g_guard.entryName = entryName;
    FindServer((const void*)entry);
    g_guarded = true;
    UINT previousMode = SetErrorMode(0);
    SetErrorMode(previousMode | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Room for the filter once a stack overflow has taken the rest.
    ULONG guarantee = kStackGuarantee;
    SetThreadStackGuarantee(&guarantee);
    g_guard.previousFilter = SetUnhandledExceptionFilter(ReportCrash);
    void* overflowHandler = AddVectoredExceptionHandler(1, ReportStackOverflow);
    void (*previousAbort)(int) = signal(SIGABRT, ReportAbort);

    HRESULT result = entry();

    signal(SIGABRT, previousAbort);
    if (overflowHandler)
        RemoveVectoredExceptionHandler(overflowHandler);
    SetUnhandledExceptionFilter(g_guard.previousFilter);
    SetErrorMode(previousMode);
    g_guarded = false;
    return result;
}
