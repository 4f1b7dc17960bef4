/*
 * The command line: ParseArgs against its rules. The input, split at its
 * NUL bytes, is the argument list after the program name. Options count
 * up to the first argument that does not begin with "-"; only an option's
 * second character matters (f, l or u in either case); anything else ends
 * the tool with the unrecognized-flag usage error and code 1.
 *
 * That ending goes through exit. This target links with exit wrapped, so
 * that while ParseArgs runs an exit comes back here as an exception with
 * its code, and the tool's own code is exactly what the tool runs. The
 * tool's standard output goes to a file that each run reads back.
 */
#include "Tavrin/Tavrin.h"

#include "FuzzSupport.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const size_t kMaxArgs = 24;
const size_t kMessageMax = TAVRIN_MESSAGE_SIZE - 1;

struct ExitCalled {
    int code;
};

bool g_catchExit = false;
int g_outputFd = -1;

void CaptureStdout()
{
    FILE* file = tmpfile();
    Require(file != nullptr, "a file for standard output can be made");
    fflush(stdout);
    Require(dup2(fileno(file), STDOUT_FILENO) >= 0, "standard output can be redirected");
    g_outputFd = fileno(file);
}

void ClearOutput()
{
    fflush(stdout);
    Require(ftruncate(STDOUT_FILENO, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0,
            "standard output can be emptied");
}

std::string ReadOutput()
{
    fflush(stdout);
    std::string text;
    char chunk[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(g_outputFd, chunk, sizeof chunk, at)) > 0; at += n)
        text.append(chunk, (size_t)n);
    return text;
}

struct Expected {
    int index = 1;          // ParseArgs' result
    int firstFile = -1;     // argument index, or -1 for none
    int badFlag = -1;       // argument index of the unrecognized option, or -1
    bool list = false, find = false, unregister = false;
};

Expected FromTheRules(const std::vector<std::string>& args)
{
    Expected e;
    int argc = (int)args.size();
    if (argc <= 1)
        return e;
    e.index = argc;
    for (int i = 1; i < argc; ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] != '-') {
            e.index = i;
            e.firstFile = i;
            return e;
        }
        char letter = arg.size() > 1 ? arg[1] : '\0';
        if (letter == 'f' || letter == 'F')
            e.find = true;
        else if (letter == 'l' || letter == 'L')
            e.list = true;
        else if (letter == 'u' || letter == 'U')
            e.unregister = true;
        else {
            e.badFlag = i;
            return e;
        }
    }
    return e;
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int code);

extern "C" [[noreturn]] void __wrap_exit(int code)
{
    if (g_catchExit)
        throw ExitCalled{code};
    __real_exit(code);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CaptureStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args = {"tavrin"};
    std::string input((const char*)data, size);
    for (size_t at = 0; at <= input.size() && args.size() < kMaxArgs;) {
        size_t end = input.find('\0', at);
        if (end == std::string::npos)
            end = input.size();
        args.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    if (size == 0)
        args.resize(1);  // no arguments at all
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    TavrinOptions options;
    int result = -1;
    int exitCode = -1;
    ClearOutput();
    g_catchExit = true;
    try {
        result = ParseArgs((int)args.size(), argv.data(), &options);
    } catch (const ExitCalled& ended) {
        exitCode = ended.code;
    }
    g_catchExit = false;
    std::string out = ReadOutput();

    Expected want = FromTheRules(args);
    Require(options.listMode == (want.list ? 1 : 0), "-l, and only -l, sets list mode");
    Require(options.findMode == (want.find ? 1 : 0), "-f, and only -f, sets find mode");
    Require(options.entryPoint == (want.unregister ? kUnregisterEntry : kRegisterEntry),
            "-u selects the unregistration entry point, else registration stays");
    if (want.badFlag >= 0) {
        Require(exitCode == kExitUsage, "an unrecognized option ends the tool with code 1");
        std::string message = ("Unrecognized flag: " + args[want.badFlag]).substr(0, kMessageMax);
        Require(out.compare(0, message.size(), message) == 0, "the message names the whole argument");
        const std::string usage = "\n\nTavrin v";
        Require(out.compare(message.size(), usage.size(), usage) == 0, "the usage text follows the message");
        return 0;
    }
    Require(exitCode == -1, "the options were all recognized: the tool goes on");
    Require(out.empty(), "nothing is printed while the options are read");
    Require(result == want.index, "the result is the first file's index, argc, or 1 without arguments");
    Require(options.firstFile == (want.firstFile >= 0 ? argv[want.firstFile] : nullptr),
            "the first file is the first argument that is not an option");
    return 0;
}
