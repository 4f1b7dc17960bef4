/*
 * TavrinCapture/: tavrin-capture (see Capture.h).
 *
 * The command line, the one run through the tool's load path, and the
 * outputs. The server is loaded, and its failures told, exactly as the
 * tool does it; only the call itself is the capture's, and a success
 * prints the outputs in place of the status block.
 */
#include "CaptureCommand.h"

#include "Capture.h"
#include "Scratch.h"
#include "Tavrin/Tavrin.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace capture {

namespace {

const char kUsageText[] =
    "\n\n"
    "Usage: tavrin-capture [options] server.dll\n"
    "Calls the server's DllRegisterServer against a scratch registry and\n"
    "writes what it registered; the registry itself is left as it was.\n"
    "  --reg FILE        the registry editor file (to standard output when\n"
    "                    no output is named)\n"
    "  --manifest FILE   a registration-free manifest (Windows servers)\n"
    "  --wxs FILE        an installer source fragment (Windows servers)\n"
    "  --name NAME       the manifest's assembly name (the file's name)\n"
    "  --version A.B.C.D the manifest's assembly version (the file's version)\n"
    "  --path-as TEXT    TEXT wherever the server's path is in a value\n"
    "A FILE of - is standard output.\n";

// When the file has no version resource.
const char kDefaultVersion[] = "1.0.0.0";

struct Settings {
    const char* reg = nullptr;
    const char* manifest = nullptr;
    const char* wxs = nullptr;
    const char* name = nullptr;
    const char* version = nullptr;
    const char* pathAs = nullptr;
};

struct OptionRow {
    const char* name;
    const char* Settings::*field;
    bool windowsOutput;  // an output that only Windows servers take
};

const OptionRow kOptions[] = {
    {"--reg", &Settings::reg, false},
    {"--manifest", &Settings::manifest, true},
    {"--wxs", &Settings::wxs, true},
    {"--name", &Settings::name, false},
    {"--version", &Settings::version, false},
    {"--path-as", &Settings::pathAs, false},
};

Captured g_captured;
bool g_called = false;

HRESULT CallEntry(ServerEntryPoint entry, const char* filePath, const char* entryName)
{
    g_called = true;
    return CaptureRegistration(entry, filePath, entryName, &g_captured);
}

[[noreturn]] void Usage(const char* format, const char* arg)
{
    Print(format, arg);
    Print("%s", kUsageText);
    Quit(kExitUsage);
}

// The index of the server argument, after the options.
int ParseOptions(int argc, char** argv, Settings* settings)
{
    int i = 1;
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (strncmp(arg, "--", 2) != 0)
            break;
        const OptionRow* option = nullptr;
        const char* value = nullptr;
        for (const OptionRow& row : kOptions) {
            size_t length = strlen(row.name);
            if (strncmp(arg, row.name, length) == 0 && (arg[length] == '\0' || arg[length] == '=')) {
                option = &row;
                value = arg[length] == '=' ? arg + length + 1 : nullptr;
            }
        }
        if (!option)
            Usage("Unrecognized option: %s", arg);
        if (!value) {
            if (i + 1 >= argc)
                Usage("The option %s needs a value.", arg);
            value = argv[++i];
        }
        if (option->windowsOutput && !kServersTakeManifests)
            Usage("The option %s is for Windows servers: this build writes the registry file only.", arg);
        settings->*(option->field) = value;
    }
    if (i >= argc)
        Usage("%s", "No server file named.");
    if (i + 1 < argc)
        Usage("One server file only: %s", argv[i + 1]);
    int toStdout = 0;
    for (const char* dest : {settings->reg, settings->manifest, settings->wxs})
        toStdout += dest && strcmp(dest, "-") == 0;
    if (toStdout > 1)
        Usage("%s", "Only one output can go to standard output.");
    if (!settings->reg && !settings->manifest && !settings->wxs)
        settings->reg = "-";
    return i;
}

// Writes bytes to the file dest, or to standard output for "-"; false
// with *reason when they could not all be written.
bool WriteOutput(const char* dest, const std::string& bytes, std::string* reason)
{
    bool toStdout = strcmp(dest, "-") == 0;
    if (toStdout)
        StdoutAsBytes();
    errno = 0;
    FILE* file = toStdout ? stdout : fopen(dest, "wb");
    if (!file) {
        *reason = strerror(errno);
        return false;
    }
    bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    written = (toStdout ? fflush(file) == 0 : fclose(file) == 0) && written;
    if (!written)
        *reason = strerror(errno ? errno : EIO);
    return written;
}

std::string BaseName(const std::string& fileName)
{
    size_t dot = fileName.rfind('.');
    return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

}  // namespace

void CaptureMain(int argc, char** argv)
{
    PlatformStartProcess();
    PlatformNameBuilds("tavrin-capture32.exe", "tavrin-capture.exe");
    Settings settings;
    int serverIndex = ParseOptions(argc, argv, &settings);

    StartOle();
    TavrinOptions options;
    options.firstFile = argv[serverIndex];
    options.callEntry = CallEntry;
    RunFiles(serverIndex + 1, argv, serverIndex, options);
    // Handed to the build of the other bitness, which wrote the outputs.
    if (!g_called)
        Quit(kExitSuccess);

    ServerFile server = DescribeServer(g_module);
    SortKeys(&g_captured);
    ListOutsideClasses(g_captured);

    // The manifest names the file, never its path; the fragment writes
    // the path as its own.
    std::vector<std::pair<const char*, std::string>> outputs;
    if (settings.manifest) {
        std::string version = settings.version ? settings.version : server.version;
        if (version.empty()) {
            Advise("%s has no version resource: the manifest says version %s.\n", server.name.c_str(),
                   kDefaultVersion);
            version = kDefaultVersion;
        }
        std::string name = settings.name ? settings.name : BaseName(server.name);
        outputs.emplace_back(settings.manifest, ManifestBytes(g_captured, server, name, version));
    }
    if (settings.wxs)
        outputs.emplace_back(settings.wxs, WxsBytes(g_captured, server, settings.pathAs ? settings.pathAs : ""));
    if (settings.pathAs)
        ReplacePath(&g_captured, server.path, settings.pathAs);
    if (settings.reg)
        outputs.emplace_back(settings.reg, RegFileBytes(g_captured));

    int code = kExitSuccess;
    for (const auto& output : outputs) {
        std::string reason;
        if (!WriteOutput(output.first, output.second, &reason)) {
            Advise("Cannot write %s: %s\n", strcmp(output.first, "-") == 0 ? "standard output" : output.first,
                   reason.c_str());
            code = kExitOutputFailed;
        }
    }
    Quit(code);
}

}  // namespace capture
