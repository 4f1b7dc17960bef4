/*
 * End-to-end tests of the command line and the registration run: the built
 * tool run as a process, its standard output compared byte for byte and its
 * exit code checked, in a fresh directory per case, in both modes of
 * E2eHarness.h.
 *
 * Expected texts are templates: "{dir}" is the directory the tool runs in,
 * as the tool sees it, "{sep}" the platform's path separator, "{usage}"
 * the usage text, "{tooldir}" the directory of the tool's copy when a case
 * places files beside it, and "{bits}", "{obits}" and "{obuild}" those of
 * FillBits. The fixture modules append "<entry point> <module path>"
 * to a log for every call, which tells which files were called, and that a
 * file after a failing one was not.
 */
#include "E2eCase.h"
#include "E2eMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// ---------------------------------------------------------------- expected texts

const char kUsageFormat[] =
    "\n\nTavrin {version}\n"
    "Usage: Tavrin [-ufl] {file.[ocx|dll]}\n"
    "  -u - Unregister object. Can leave off file extension.\n"
    "  -f - Find path of registered object. Report guid also.\n"
    "  -l - List all registered objects.\n"
    "\n"
    "Example:\n"
    "  Tavrin -u hal.ocx\n"
    "finds the registry entry for hal.ocx, determines the full path\n"
    "of the hal.ocx file, and calls DllUnregisterServer on it.\n"
    "\n"
    "Email: {contact}\n";

std::string BadFlag(const std::string& flag)
{
    return "Unrecognized flag: " + flag + "{usage}";
}

const std::string kNoFile = "No OCX name specified.{usage}";

// Standard error's lines for a module without either registration entry
// point, nor DllGetClassObject.
std::vector<std::string> NoServerEntries(const std::string& name)
{
    return {NotSelfRegistering(name), NoClassObject(name)};
}

// Standard error's advice when no build of the module's bitness is here.
const char kOtherBitsModule[] = "{dir}{sep}b.ocx is a {obits}-bit module; run the {obits}-bit build, {obuild}, for it.\n";

// What Wine writes when it hands a crashed program to its debugger.
const char kWineDebugger[] = "starting debugger";
const char kSegvAtNull[] = "SIGSEGV, an access to memory it may not touch, at address 0x0\n";
// A C++ exception that a MinGW-built server leaves uncaught ends in abort().
const char kAbortWords[] = "abort() was called (as terminate() does for a C++ exception that nothing caught)\n";

// Path parts of 255 characters fit the tool's arrays; one more does not.
const std::string kPart255(255, 'n');
const std::string kPart256(256, 'n');
// With "{sep}sub{sep}" a directory part of 258 characters: cut to 255 it
// would name "<pad>{sep}s", where the case places another module.
const std::string kPad253(253, 'd');
const std::string kPad250(250, 'd');

// ---------------------------------------------------------------- the table

// Check::kListing: the output of -l over a registry that no case seeded,
// whose content natively is nothing and under Wine is the prefix's own
// classes.
struct Case : RowOf<Case> {
    using RowOf::RowOf;

    size_t cwdLength = 0;  // > 0: run in a directory whose full path, as the tool sees it, has this length

    Case& CwdLength(size_t value) { return Set(&Case::cwdLength, value); }
};

// A server whose entry point returns code (eight hexadecimal digits):
// standard error tells what it means in words.
Case FailsWith(const char* name, Where where, Fixture kind, const char* code, const std::string& words)
{
    return Case(name, where).Args({"a.ocx"}).Files({{"a.ocx", kind}}).Out(Refused("a", "{dir}{sep}a.ocx")).Code(5)
        .Log({Called("{dir}{sep}a.ocx")}).ErrContains(Returned(kRegister, code) + words);
}

// A server, b.ocx, that crashes after a good one: the good one's block
// stays, and standard error tells how b.ocx crashed, words following what
// names it.
Case CrashesWith(const char* name, Where where, Fixture kind, int code, const std::string& words)
{
    return Case(name, where).Args({"a.ocx", "b.ocx"}).Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", kind}})
        .Out(Registered("a", "{dir}{sep}a.ocx")).Code(code)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")})
        .ErrContains(Crashed("{dir}{sep}b.ocx") + words).ErrLacks(kWineDebugger);
}

const Case kCases[] = {
    // Usage errors: nothing is loaded.
    Case("no arguments", Where::kBoth).Out(kNoFile).Code(1),
    Case("dash alone", Where::kBoth).Args({"-"}).Out(BadFlag("-")).Code(1),
    Case("help is no option", Where::kBoth).Args({"-h", "a.ocx"}).Files({{"a.ocx", Fixture::kOkServer}})
        .Out(BadFlag("-h")).Code(1),
    Case("unknown option", Where::kBoth).Args({"-x"}).Out(BadFlag("-x")).Code(1),
    Case("whole argument named", Where::kBoth).Args({"-xyz", "a.ocx"}).Files({{"a.ocx", Fixture::kOkServer}})
        .Out(BadFlag("-xyz")).Code(1),
    Case("unknown option after -l wins", Where::kBoth).Args({"-l", "-x"}).Out(BadFlag("-x")).Code(1),
    Case("options only", Where::kBoth).Args({"-u"}).Out(kNoFile).Code(1),
    Case("slash question mark", Where::kWindowsOnly).Args({"/?"}).Out(BadFlag("/?")).Code(1),
    Case("slash alone", Where::kWindowsOnly).Args({"/", "a.ocx"}).Files({{"a.ocx", Fixture::kOkServer}})
        .Out(BadFlag("/")).Code(1),
    // Natively a leading "/" makes a path, and the path has a directory.
    Case("slash question mark is a path", Where::kNativeOnly).Args({"/?"}).Out(LoadFailed("/?", kModNotFound))
        .Code(3).Err({NoSuchFile("?")}),

    // Listing: -l wins over files, which are never loaded. With an empty
    // store natively nothing is listed.
    Case("list alone", Where::kBoth).Args({"-l"}).Out("").Code(0).CheckAs(Check::kListing),
    Case("list ignores files", Where::kBoth).Args({"-l", "a.ocx"}).Files({{"a.ocx", Fixture::kOkServer}}).Out("")
        .Code(0).CheckAs(Check::kListing),
    Case("list then bad flag after file", Where::kBoth).Args({"-l", "a.ocx", "-x"})
        .Files({{"a.ocx", Fixture::kOkServer}}).Out("").Code(0).CheckAs(Check::kListing),
    Case("list in capitals, long", Where::kBoth).Args({"-LIST", "a.ocx"}).Files({{"a.ocx", Fixture::kOkServer}})
        .Out("").Code(0).CheckAs(Check::kListing),
    Case("list with slash", Where::kWindowsOnly).Args({"/l", "a.ocx"}).Files({{"a.ocx", Fixture::kOkServer}})
        .Out("").Code(0).CheckAs(Check::kListing),
    Case("slash l is a path", Where::kNativeOnly).Args({"/l"}).Out(LoadFailed("/l", kModNotFound)).Code(3)
        .Err({NoSuchFile("l")}),

    // Registration of one file.
    Case("register", Where::kBoth).Args({"a.ocx"}).Files({{"a.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx")).Code(0).Log({Called("{dir}{sep}a.ocx")}),
    Case("one is success", Where::kBoth).Args({"one.dll"}).Files({{"one.dll", Fixture::kOneServer}})
        .Out(Registered("one", "{dir}{sep}one.dll")).Code(0).Log({Called("{dir}{sep}one.dll")}),
    Case("failure code", Where::kBoth).Args({"bad.ocx"}).Files({{"bad.ocx", Fixture::kFailServer}})
        .Out(Refused("bad", "{dir}{sep}bad.ocx")).Code(5).Log({Called("{dir}{sep}bad.ocx")})
        .ErrContains(Returned(kRegister, "0x80004005")),
    Case("missing file", Where::kBoth).Args({"none.ocx"}).Out(LoadFailed("{dir}{sep}none.ocx", kModNotFound))
        .Code(3).Err({NoSuchFile("none.ocx")}),
    Case("text file", Where::kBoth).Args({"text.ocx"}).Files({{"text.ocx", Fixture::kTextFile}})
        .Out(LoadFailed("{dir}{sep}text.ocx", kBadExeFormat)).Code(3).Err({NoModuleHeader("text.ocx"), kLoaderSays}),

    // Only files that are images are given to the loader: a named pipe
    // would hold it until someone wrote to it. A link is followed.
    Case("named pipe", Where::kNativeOnly).Args({"pipe.ocx"}).Files({{"pipe.ocx", Fixture::kFifo}})
        .Out(LoadFailed("{dir}{sep}pipe.ocx", kBadExeFormat)).Code(3).Err({NoRegularFile("pipe.ocx")}),
    Case("device", Where::kNativeOnly).Args({"/dev/null"}).Out(LoadFailed("/dev/null", kBadExeFormat)).Code(3)
        .Err({NoRegularFile("null")}),
    Case("named pipe before a server", Where::kNativeOnly).Args({"a.ocx", "pipe.ocx", "b.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"pipe.ocx", Fixture::kFifo}, {"b.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}pipe.ocx", kBadExeFormat)).Code(3)
        .Log({Called("{dir}{sep}a.ocx")}).Err({NoRegularFile("pipe.ocx")}),
    Case("link to a server", Where::kNativeOnly).Args({"link.ocx"}).Files({{"link.ocx", Fixture::kLinkToOkServer}})
        .Out(Registered("link", "{dir}{sep}link.ocx")).Code(0).Log({Called("{dir}{sep}link.ocx")}),

    // The missing entry point: the message depends on the extension alone.
    Case("no entry point, .ocx", Where::kBoth).Args({"a.ocx"}).Files({{"a.ocx", Fixture::kNoEntryPoints}})
        .Out(NotExportedServer("{dir}{sep}a.ocx")).Code(4).Err(NoServerEntries("a.ocx")),
    Case("no entry point, .OCX", Where::kBoth).Args({"X.OCX"}).Files({{"X.OCX", Fixture::kNoEntryPoints}})
        .Out(NotExportedServer("{dir}{sep}X.OCX")).Code(4).Err(NoServerEntries("X.OCX")),
    Case("no entry point, .Dll", Where::kBoth).Args({"x.Dll"}).Files({{"x.Dll", Fixture::kNoEntryPoints}})
        .Out(NotExportedServer("{dir}{sep}x.Dll")).Code(4).Err(NoServerEntries("x.Dll")),
    Case("no entry point, .exe", Where::kBoth).Args({"x.exe"}).Files({{"x.exe", Fixture::kNoEntryPoints}})
        .Out(NotExportedOther("{dir}{sep}x.exe")).Code(4).Err(NoServerEntries("x.exe")),
    Case("no entry point, .ocxx", Where::kBoth).Args({"x.ocxx"}).Files({{"x.ocxx", Fixture::kNoEntryPoints}})
        .Out(NotExportedOther("{dir}{sep}x.ocxx")).Code(4).Err(NoServerEntries("x.ocxx")),
    // Only a module's own exports count, not those of a library it links.
    Case("entry points only in a linked library", Where::kBoth).Args({"a.ocx"})
        .Files({{"a.ocx", Fixture::kLinksLibrary}, {kServerLibraryName, Fixture::kServerLibrary}})
        .Out(NotExportedServer("{dir}{sep}a.ocx")).Code(4).Err(NoServerEntries("a.ocx")),
    // Windows' loader would look for "x.dll" instead.
    Case("no entry point, dot only in the directory", Where::kNativeOnly).Args({"v1.ocx/x"})
        .Files({{"v1.ocx/x", Fixture::kNoEntryPoints}}).Out(NotExportedOther("v1.ocx/x")).Code(4)
        .Err(NoServerEntries("x")),

    // Several files: the first failure ends the run, later files untouched.
    Case("two files", Where::kBoth).Args({"a.ocx", "b.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOneServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + Registered("b", "{dir}{sep}b.ocx")).Code(0)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")}),
    Case("second refuses", Where::kBoth).Args({"a.ocx", "b.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kFailServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + Refused("b", "{dir}{sep}b.ocx")).Code(5)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")}).ErrContains(Returned(kRegister, "0x80004005")),
    Case("first refuses, second untouched", Where::kBoth).Args({"a.ocx", "b.ocx"})
        .Files({{"a.ocx", Fixture::kFailServer}, {"b.ocx", Fixture::kOkServer}})
        .Out(Refused("a", "{dir}{sep}a.ocx")).Code(5).Log({Called("{dir}{sep}a.ocx")})
        .ErrContains(Returned(kRegister, "0x80004005")),
    Case("missing file in the middle", Where::kBoth).Args({"a.ocx", "b.ocx", "c.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"c.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}b.ocx", kModNotFound)).Code(3)
        .Log({Called("{dir}{sep}a.ocx")}).Err({NoSuchFile("b.ocx")}),
    Case("no entry point in the middle", Where::kBoth).Args({"a.ocx", "b.ocx", "c.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kNoEntryPoints}, {"c.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + NotExportedServer("{dir}{sep}b.ocx")).Code(4)
        .Log({Called("{dir}{sep}a.ocx")}).Err(NoServerEntries("b.ocx")),
    Case("option after a file is a file", Where::kBoth).Args({"a.ocx", "-u"})
        .Files({{"a.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}-u", kModNotFound)).Code(3)
        .Log({Called("{dir}{sep}a.ocx")}).Err({NoSuchFile("-u")}),
    Case("same file twice", Where::kBoth).Args({"a.ocx", "a.ocx"}).Files({{"a.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + Registered("a", "{dir}{sep}a.ocx")).Code(0)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}a.ocx")}),

    // File paths and object names.
    Case("relative directory kept", Where::kBoth).Args({"sub{sep}x.ocx"})
        .Files({{"sub/x.ocx", Fixture::kOkServer}}).Out(Registered("x", "sub{sep}x.ocx")).Code(0)
        .Log({Called("{dir}{sep}sub{sep}x.ocx")}),
    Case("absolute path kept", Where::kBoth).Args({"{dir}{sep}sub{sep}x.ocx"})
        .Files({{"sub/x.ocx", Fixture::kOkServer}}).Out(Registered("x", "{dir}{sep}sub{sep}x.ocx")).Code(0)
        .Log({Called("{dir}{sep}sub{sep}x.ocx")}),
    Case("no extension added", Where::kBoth).Args({"hal"}).Out(LoadFailed("{dir}{sep}hal", kModNotFound)).Code(3)
        .Err({NoSuchFile("hal")}),
    // Windows' loader would look for "hal.dll" instead.
    Case("file without extension", Where::kNativeOnly).Args({"hal"}).Files({{"hal", Fixture::kOkServer}})
        .Out(Registered("hal", "{dir}{sep}hal")).Code(0).Log({Called("{dir}{sep}hal")}),
    Case("last extension only", Where::kBoth).Args({"a.b.ocx"}).Files({{"a.b.ocx", Fixture::kOkServer}})
        .Out(Registered("a.b", "{dir}{sep}a.b.ocx")).Code(0).Log({Called("{dir}{sep}a.b.ocx")}),
    Case("drive without directory dropped", Where::kWindowsOnly).Args({"D:a.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}}).Out(Registered("a", "{dir}{sep}a.ocx")).Code(0)
        .Log({Called("{dir}{sep}a.ocx")}),
    Case("percent signs written as they are", Where::kBoth).Args({"p%s%d.ocx"})
        .Files({{"p%s%d.ocx", Fixture::kOkServer}}).Out(Registered("p%s%d", "{dir}{sep}p%s%d.ocx")).Code(0)
        .Log({Called("{dir}{sep}p%s%d.ocx")}),

    // Output to a file holds the same bytes as output to a pipe.
    Case("to a file: refused second", Where::kBoth).Args({"a.ocx", "b.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kFailServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + Refused("b", "{dir}{sep}b.ocx")).Code(5)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")}).Output(Stdout::kFile)
        .ErrContains(Returned(kRegister, "0x80004005")),
    Case("to a file: usage error", Where::kBoth).Args({"-x"}).Out(BadFlag("-x")).Code(1).Output(Stdout::kFile),
    Case("to a file: load failure", Where::kBoth).Args({"none.ocx"})
        .Out(LoadFailed("{dir}{sep}none.ocx", kModNotFound)).Code(3).Output(Stdout::kFile)
        .Err({NoSuchFile("none.ocx")}),

    // A current directory that does not fit 255 characters is left out of
    // the path; the loader then finds the bare name in the current directory.
    Case("current directory of 255", Where::kNativeOnly).Args({"a.ocx"}).Files({{"a.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx")).Code(0).Log({Called("{dir}{sep}a.ocx")}).CwdLength(255),
    Case("current directory of 256", Where::kNativeOnly).Args({"a.ocx"}).Files({{"a.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "a.ocx")).Code(0).Log({Called("{dir}{sep}a.ocx")}).CwdLength(256),
    Case("current directory of 400, missing file", Where::kNativeOnly).Args({"none.ocx"})
        .Out(LoadFailed("none.ocx", kModNotFound)).Code(3).CwdLength(400).Err({NoSuchFile("none.ocx")}),
    // The bare name is then a file of the current directory only: a module
    // of that name beside the tool, or on the library path, never stands
    // in for it.
    Case("bare name: the current directory's module, not the tool's", Where::kBoth).Args({"a.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}}).Out(Registered("a", "a.ocx")).Code(0)
        .Log({Called("{dir}{sep}a.ocx")}).CwdLength(256).BesideTool({{"a.ocx", Fixture::kOkServer}}),
    Case("bare name: nothing in the current directory", Where::kWindowsOnly).Args({"a.ocx"})
        .Out(LoadFailed("a.ocx", kModNotFound)).Code(3).CwdLength(256).BesideTool({{"a.ocx", Fixture::kOkServer}})
        .Err({NoSuchFile("a.ocx")}),
    Case("bare name: never from the library path", Where::kNativeOnly).Args({"a.ocx"})
        .Out(LoadFailed("a.ocx", kModNotFound)).Code(3).CwdLength(256).BesideTool({{"a.ocx", Fixture::kOkServer}})
        .Env({"LD_LIBRARY_PATH={tooldir}"}).Err({NoSuchFile("a.ocx")}),

    // A part too long for its array is refused whole, before any lookup:
    // cut, it would name another file.
    Case("directory part of 258 refused", Where::kBoth).Args({kPad253 + "{sep}sub{sep}x.ocx"})
        .Files({{kPad253 + "/sub/x.ocx", Fixture::kOkServer}, {kPad253 + "/s/x.ocx", Fixture::kOkServer}})
        .Out(LoadFailed(kPad253 + "{sep}sub{sep}x.ocx", kNameTooLong)).Code(3),
    Case("directory part of 255 fits", Where::kNativeOnly).Args({kPad250 + "{sep}sub{sep}x.ocx"})
        .Files({{kPad250 + "/sub/x.ocx", Fixture::kOkServer}}).Out(Registered("x", kPad250 + "{sep}sub{sep}x.ocx"))
        .Code(0).Log({Called("{dir}{sep}" + kPad250 + "{sep}sub{sep}x.ocx")}),
    Case("name part of 256 refused", Where::kBoth).Args({"a.ocx", kPart256 + ".ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + LoadFailed(kPart256 + ".ocx", kNameTooLong)).Code(3)
        .Log({Called("{dir}{sep}a.ocx")}),
    Case("name part of 255 fits", Where::kNativeOnly).Args({kPart255})
        .Out(LoadFailed("{dir}{sep}" + kPart255, kModNotFound)).Code(3).Err({NoSuchFile(kPart255)}),
    Case("extension part of 256 refused", Where::kBoth).Args({"a." + kPart255})
        .Out(LoadFailed("a." + kPart255, kNameTooLong)).Code(3),
    Case("extension part of 255 fits", Where::kNativeOnly).Args({"a." + kPart255.substr(1)})
        .Out(LoadFailed("{dir}{sep}a." + kPart255.substr(1), kModNotFound)).Code(3)
        .Err({NoSuchFile("a." + kPart255.substr(1))}),
    Case("-u with a part too long is not looked up", Where::kBoth).Args({"-u", kPart256 + ".ocx"})
        .Out(LoadFailed(kPart256 + ".ocx", kNameTooLong)).Code(3),

    // Windows hands the tool a look-alike for a character its code page
    // cannot hold (a Greek capital omega as "O"). The look-alike's file is
    // never called.
    Case("name outside the code page", Where::kWindowsOnly).Args({"a.ocx", "\xCE\xA9mega.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"Omega.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}?mega.ocx", kInvalidName)).Code(3)
        .Log({Called("{dir}{sep}a.ocx")}),
    Case("-u with a name outside the code page", Where::kWindowsOnly).Args({"-u", "\xCE\xA9mega.ocx"})
        .Files({{"Omega.ocx", Fixture::kOkServer}}).Out(LoadFailed("{dir}{sep}?mega.ocx", kInvalidName)).Code(3),
    // Natively the bytes are the name.
    Case("name outside the code page, natively", Where::kNativeOnly).Args({"\xCE\xA9mega.ocx"})
        .Files({{"\xCE\xA9mega.ocx", Fixture::kOkServer}, {"Omega.ocx", Fixture::kOkServer}})
        .Out(Registered("\xCE\xA9mega", "{dir}{sep}\xCE\xA9mega.ocx")).Code(0)
        .Log({Called("{dir}{sep}\xCE\xA9mega.ocx")}),

    // Every message is out before the next server runs: one that crashes
    // keeps the blocks before it, and one that prints comes in its place.
    Case("crash after a good server, to a file", Where::kNativeOnly).Args({"a.ocx", "crash.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"crash.ocx", Fixture::kCrashServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx")).Code(128 + 11)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}crash.ocx")}).Output(Stdout::kFile)
        .ErrContains(Crashed("{dir}{sep}crash.ocx") + kSegvAtNull + "tavrin: at {dir}{sep}crash.ocx+0x"),
    // Wine passes on the low byte of the access violation's code.
    Case("crash after a good server, to a file, Windows", Where::kWindowsOnly).Args({"a.ocx", "crash.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"crash.ocx", Fixture::kCrashServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx")).Code(5)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}crash.ocx")}).Output(Stdout::kFile)
        .ErrContains(Crashed("{dir}{sep}crash.ocx") + "an access violation writing address 0x00000000")
        .ErrLacks(kWineDebugger),
    // What a failure code means, on standard error: the system's words
    // where it has them (Wine's here), the tool's own where it has none.
    FailsWith("access denied", Where::kNativeOnly, Fixture::kDeniedServer, "0x80070005",
              "access is denied (E_ACCESSDENIED)\n"),
    FailsWith("access denied", Where::kWindowsOnly, Fixture::kDeniedServer, "0x80070005", "Access denied\n"),
    FailsWith("type library registry refused", Where::kBoth, Fixture::kTypeLibServer, "0x8002801c",
              "the type library could not be registered: the registry could not be written "
              "(TYPE_E_REGISTRYACCESS)\n"),
    FailsWith("class not registered", Where::kBoth, Fixture::kClassServer, "0x80040201",
              "the server could not register one or more of its classes (SELFREG_E_CLASS)\n"),
    FailsWith("no registration resource", Where::kNativeOnly, Fixture::kNoResourceServer, "0x80070715",
              "no registration resource: the module holds no resource of the type the server asked for, such "
              "as its registry script (ERROR_RESOURCE_TYPE_NOT_FOUND)\n"),
    FailsWith("no registration resource", Where::kWindowsOnly, Fixture::kNoResourceServer, "0x80070715",
              "Resource type not found\n"),
    FailsWith("made-up code", Where::kBoth, Fixture::kMadeUpCodeServer, "0x8004beef",
              "a code this tool does not know, of facility 4 (interface-defined: the server's own codes), code "
              "48879 within it\n"),
    FailsWith("unspecified failure", Where::kNativeOnly, Fixture::kFailServer, "0x80004005",
              "an unspecified failure (E_FAIL)\n"),

    // A server that crashes: standard error says how and where, what was
    // written before stays, and the process ends as a crashed one always
    // did: natively by the signal, under Wine with the exception code's
    // low byte. No debugger is started.
    CrashesWith("stack overflow", Where::kNativeOnly, Fixture::kOverflowServer, 128 + 11,
                "SIGSEGV, a stack overflow\ntavrin: at {dir}{sep}b.ocx+0x"),
    CrashesWith("stack overflow", Where::kWindowsOnly, Fixture::kOverflowServer, 0xfd,
                "a stack overflow\ntavrin: at {dir}{sep}b.ocx+0x"),
    CrashesWith("C++ exception", Where::kNativeOnly, Fixture::kThrowServer, 128 + 6,
                "a C++ exception that nothing caught (thrown by the fixture), which ends in terminate() and "
                "abort()\n"),
    CrashesWith("C++ exception", Where::kWindowsOnly, Fixture::kThrowServer, 3, kAbortWords),
    CrashesWith("Microsoft C++ exception", Where::kWindowsOnly, Fixture::kRaiseServer, 0x63,
                "a C++ exception that nothing caught (as a Microsoft C++ compiler's throw raises it)\n"
                "tavrin: at "),
    CrashesWith("abort", Where::kNativeOnly, Fixture::kAbortServer, 128 + 6, "SIGABRT, abort() was called\n"),
    CrashesWith("abort", Where::kWindowsOnly, Fixture::kAbortServer, 3, kAbortWords),

    Case("server that prints, in order", Where::kBoth).Args({"a.ocx", "p.ocx", "b.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"p.ocx", Fixture::kPrintServer}, {"b.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + kFixtureGreeting + Registered("p", "{dir}{sep}p.ocx") +
            Registered("b", "{dir}{sep}b.ocx"))
        .Code(0).Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}p.ocx"), Called("{dir}{sep}b.ocx")}),
    Case("server that prints, in order, to a file", Where::kBoth).Args({"a.ocx", "p.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"p.ocx", Fixture::kPrintServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + kFixtureGreeting + Registered("p", "{dir}{sep}p.ocx")).Code(0)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}p.ocx")}).Output(Stdout::kFile),

    // Why a load failed, after the message: on Windows read from the
    // module's import tables, natively the loader's own words.
    Case("dependency of a dependency missing", Where::kBoth).Args({"a.ocx"})
        .Files({{"a.ocx", Fixture::kNeedsDep}, {kDepMiddleName, Fixture::kDepMiddle}})
        .Out(LoadFailed("{dir}{sep}a.ocx", kModNotFound)).Code(3)
        .Err({"{windows}a.ocx needs bdep.dll, which needs cdep.dll, which was not found.",
              "{native}the loader says: cdep.dll: cannot open shared object file..."}),
    Case("dependency missing, second of two files", Where::kBoth).Args({"a.ocx", "b.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kNeedsDep}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}b.ocx", kModNotFound)).Code(3)
        .Log({Called("{dir}{sep}a.ocx")})
        .Err({"{windows}b.ocx needs bdep.dll, which was not found.",
              "{native}the loader says: bdep.dll: cannot open shared object file..."}),
    // A function missing from a dependency: Windows fails the load with
    // 0x7f, and the tool names the function; Wine's loader instead puts a
    // stub in its place that ends the process when called, so only the
    // native build fails the load here.
    Case("function missing from a dependency", Where::kNativeOnly).Args({"a.ocx"})
        .Files({{"a.ocx", Fixture::kNeedsExtra}, {kDepMiddleName, Fixture::kDepMiddle},
                {kDepLeafName, Fixture::kDepLeaf}})
        .Out(LoadFailed("{dir}{sep}a.ocx", kProcNotFound)).Code(3)
        .Err({"the loader says: {dir}{sep}a.ocx: undefined symbol: FixtureExtra..."}),
    // The loader passes over a module of another machine, and finds none.
    Case("dependency of the other bitness", Where::kWindowsOnly).Args({"a.ocx"})
        .Files({{"a.ocx", Fixture::kNeedsDep}, {kDepMiddleName, Fixture::kOtherDepMiddle},
                {kDepLeafName, Fixture::kDepLeaf}})
        .Out(LoadFailed("{dir}{sep}a.ocx", kModNotFound)).Code(3)
        .Err({"a.ocx needs bdep.dll, which was found only built for {omachine} ({dir}{sep}bdep.dll)."}),
    // A delay-loaded module is loaded at its first call, so its absence
    // fails no load; it is named beside the cause that does.
    Case("delay-loaded module missing too", Where::kWindowsOnly).Args({"a.ocx"})
        .Files({{"a.ocx", Fixture::kDelayed}}).Out(LoadFailed("{dir}{sep}a.ocx", kModNotFound)).Code(3)
        .Err({"a.ocx needs cdep.dll, which was not found.",
              "a.ocx delay-loads late.dll, which was not found: its first call into it will fail."}),
    // A file of the name that is no module: Windows stops there with a bad
    // image, Wine passes over it and finds none; either way it is the cause.
    Case("dependency that is no module", Where::kWindowsOnly).Args({"a.ocx"})
        .Files({{"a.ocx", Fixture::kNeedsDep}, {kDepMiddleName, Fixture::kTextFile}})
        .Out(LoadFailed("{dir}{sep}a.ocx", kModNotFound)).Code(3)
        .Err({"a.ocx needs bdep.dll, which is no module or a damaged one ({dir}{sep}bdep.dll)."}),
    // Every dependency there: the load succeeds and standard error stays empty.
    Case("dependencies all there", Where::kBoth).Args({"a.ocx"})
        .Files({{"a.ocx", Fixture::kNeedsDep}, {kDepMiddleName, Fixture::kDepMiddle},
                {kDepLeafName, Fixture::kDepLeaf}})
        .Out(Registered("a", "{dir}{sep}a.ocx")).Code(0),
    // Natively a Windows module is no module at all.
    Case("damaged PE header", Where::kBoth).Args({"h.ocx"}).Files({{"h.ocx", Fixture::kDamagedPe}})
        .Out(LoadFailed("{dir}{sep}h.ocx", kBadExeFormat)).Code(3)
        .Err({"{windows}h.ocx is a damaged module: its PE header is cut short or out of place.",
              "{native}h.ocx is a Windows module; this build loads ELF shared objects only.", kLoaderSays}),
    Case("import table cut short", Where::kWindowsOnly).Args({"t.ocx"}).Files({{"t.ocx", Fixture::kCutImports}})
        .Out(LoadFailed("{dir}{sep}t.ocx", kBadExeFormat)).Code(3)
        .Err({"t.ocx is a damaged module: the file ends before its sections do."}),
    Case("an ELF module given to Windows", Where::kWindowsOnly).Args({"e.ocx"}).Files({{"e.ocx", Fixture::kElf32}})
        .Out(LoadFailed("{dir}{sep}e.ocx", kBadExeFormat)).Code(3)
        .Err({"e.ocx is an ELF file, not a Windows module."}),
    Case("damaged ELF header", Where::kNativeOnly).Args({"e.ocx"}).Files({{"e.ocx", Fixture::kDamagedElf}})
        .Out(LoadFailed("{dir}{sep}e.ocx", kBadExeFormat)).Code(3)
        .Err({"e.ocx is a damaged module: its ELF header is cut short or of no known kind.", kLoaderSays}),
    Case("32-bit ELF module", Where::kNativeOnly).Args({"e.ocx"}).Files({{"e.ocx", Fixture::kElf32}})
        .Out(LoadFailed("{dir}{sep}e.ocx", kBadExeFormat)).Code(3)
        .Err({"e.ocx is a 32-bit module; this 64-bit build loads 64-bit modules only.", kLoaderSays}),
    // A directory: Wine's loader refuses it as access denied.
    Case("a directory", Where::kNativeOnly).Args({"d.ocx"}).Files({{"d.ocx/x", Fixture::kTextFile}})
        .Out(LoadFailed("{dir}{sep}d.ocx", kModNotFound)).Code(3).Err({"d.ocx is a directory, not a module."}),
    Case("a directory, Windows", Where::kWindowsOnly).Args({"d.ocx"}).Files({{"d.ocx/x", Fixture::kTextFile}})
        .Out(LoadFailed("{dir}{sep}d.ocx", kAccessDenied)).Code(3).Err({"d.ocx is a directory, not a module."}),

    // An entry point under another name, or none of the self-registration ones.
    Case("decorated entry points", Where::kBoth).Args({"d.ocx"}).Files({{"d.ocx", Fixture::kDecorated}})
        .Out(NotExportedServer("{dir}{sep}d.ocx")).Code(4)
        .Err({"{windows}" + Decorated("d.ocx", "DllRegisterServer@0"),
              "{native}" + DecoratedElf("d.ocx", "_DllRegisterServer")}),
    Case("class object only", Where::kBoth).Args({"k.ocx"}).Files({{"k.ocx", Fixture::kClassOnly}})
        .Out(NotExportedServer("{dir}{sep}k.ocx")).Code(4)
        .Err({NotSelfRegistering("k.ocx"), ClassObjectOnly("k.ocx")}),

    // A module of the other bitness. Without that bitness's build beside
    // the tool, the load fails as the loader has it, and standard error
    // says which build to run.
    Case("other bitness without its build", Where::kWindowsOnly).Args({"a.ocx", "b.ocx", "c.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOtherOkServer}, {"c.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + LoadFailed("{dir}{sep}b.ocx", kBadExeFormat)).Code(3)
        .Log({Called("{dir}{sep}a.ocx")}).ErrContains(kOtherBitsModule)
        .Err({OtherMachine("b.ocx", "{omachine}", "{machine}")}),
    // The 64-bit tool hands it to tavrin32.exe, whose output is its own.
    Case("other bitness handed to its build", Where::kWindows64Only).Args({"a.ocx", "b.ocx", "c.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOtherOkServer}, {"c.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + Registered("b", "{dir}{sep}b.ocx") +
            Registered("c", "{dir}{sep}c.ocx"))
        .Code(0).Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx"), Called("{dir}{sep}c.ocx")})
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}),
    Case("other bitness handed over, to a file", Where::kWindows64Only).Args({"a.ocx", "b.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOtherOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + Registered("b", "{dir}{sep}b.ocx")).Code(0)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")}).Output(Stdout::kFile)
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}),
    // Started through a symbolic link in another folder, as a package
    // manager's command alias starts it, the tool finds its twin beside the
    // file that the link names.
    Case("other bitness handed over through a link", Where::kWindows64Only).Args({"a.ocx", "b.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOtherOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + Registered("b", "{dir}{sep}b.ocx")).Code(0)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")})
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}).ThroughLink(),
    // Its failure ends the run with its code; the next file is untouched.
    Case("other bitness fails in its build", Where::kWindows64Only).Args({"a.ocx", "b.ocx", "c.ocx"})
        .Files({{"a.ocx", Fixture::kOkServer}, {"b.ocx", Fixture::kOtherFailServer}, {"c.ocx", Fixture::kOkServer}})
        .Out(Registered("a", "{dir}{sep}a.ocx") + Refused("b", "{dir}{sep}b.ocx")).Code(5)
        .Log({Called("{dir}{sep}a.ocx"), Called("{dir}{sep}b.ocx")})
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}),
    // Only the header tells: a damaged file is no module of either.
    Case("text file with its build beside", Where::kWindows64Only).Args({"b.ocx"})
        .Files({{"b.ocx", Fixture::kTextFile}}).Out(LoadFailed("{dir}{sep}b.ocx", kBadExeFormat)).Code(3)
        .Err({NoModuleHeader("b.ocx")})
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}),
};

// Names a row in test reports.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// ---------------------------------------------------------------- the fixture

class TavrinRun : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        dir_ = MakeCaseDir("tavrin-e2e");
        ASSERT_FALSE(dir_.root.empty());
    }

    void TearDown() override { RemoveCaseDir(dir_); }

    // Nests directories under the work directory until the full path, as
    // the tool sees it, has exactly length characters; each name stays
    // within the file system's limit.
    void DeepenWork(size_t length)
    {
        length -= ToolPath(dir_.work.string()).size() - dir_.work.string().size();
        const size_t kNameLimit = 200;
        fs::path dir = dir_.work;
        size_t have = dir.string().size();
        ASSERT_LT(have + 2, length);
        while (have < length) {
            size_t name = std::min(kNameLimit, length - have - 1);
            if (length - have - 1 - name == 1)  // leave no room too small for "/" and a name
                --name;
            dir /= std::string(name, 'd');
            have = dir.string().size();
        }
        fs::create_directories(dir);
        ASSERT_EQ(length, dir.string().size());
        dir_.work = dir;
    }

    std::string Expand(const std::string& text) const
    {
        std::string out = ReplaceAll(text, "{usage}", kUsageFormat);
        out = ReplaceAll(out, "{contact}", g_config.contact);
        out = ReplaceAll(out, "{version}", UsageVersion(g_config.version));
        out = ReplaceAll(out, "{tooldir}", dir_.ToolDir().string());
        out = FillBits(out);
        out = ReplaceAll(out, "{dir}", ToolPath(dir_.work.string()));
        return ReplaceAll(out, "{sep}", IsWindows() ? "\\" : "/");
    }

    CaseDir dir_;
};

TEST_P(TavrinRun, OutputAndExitCode)
{
    const Case& c = GetParam();
    if (!RunsHere(c.where))
        GTEST_SKIP() << "not on this platform";

    if (c.cwdLength > 0) {
        ASSERT_NO_FATAL_FAILURE(DeepenWork(c.cwdLength));
    }
    for (const PlacedFile& file : c.files)
        PlaceFixture(dir_.work / file.name, file.kind);
    const std::string tool = PlaceTool(dir_, c.besideTool, c.throughLink);

    std::vector<std::string> args, env, log;
    for (const std::string& e : c.env)
        env.push_back(Expand(e));
    std::string commandLine = "tavrin";
    for (const std::string& a : c.args) {
        args.push_back(Expand(a));
        commandLine += " " + args.back();
    }
    for (const std::string& line : c.log)
        log.push_back(Expand(line));
    SCOPED_TRACE(std::string(c.name) + ": " + commandLine + (c.output == Stdout::kFile ? " >file" : ""));

    Expected expected{Expand(c.expectedOut), c.expectedCode, Expand(c.errContains), LogText(log), c.check};
    for (const std::string& line : c.err)
        expected.errLines.push_back(Expand(line));
    expected.errLacks = c.errLacks;

    ProcessResult r = RunTool(dir_, tool, args, env, c.output);
    ASSERT_TRUE(r.started);
    E2E_EXPECT_RUN(dir_, c.output, r, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TavrinRun, ::testing::ValuesIn(kCases), RowName<Case>);

} // namespace

namespace {

// No argument makes OLE fail to start. On Windows a copy of the tool finds
// a failing ole32.dll beside itself, preferred for that copy alone through
// Wine's per-application DLL override. The native layer's OLE start has
// nothing that can fail.
TEST(OleStart, FailureEndsTheRunWithCode2)
{
    if (!IsWindows())
        GTEST_SKIP() << "OLE start cannot fail in the native layer";
    const ScopedCaseDir scoped("tavrin-ole");
    const CaseDir& dir = scoped.dir;
    ASSERT_FALSE(dir.root.empty());

    const std::string copyName = "tavrin-failing-ole.exe";
    const fs::path copy = dir.work / copyName;
    fs::copy_file(g_config.tool, copy);
    fs::copy_file(fs::path(g_config.fixtureDir) / "failing-ole" / "ole32.dll", dir.work / "ole32.dll");
    PlaceFixture(dir.work / "okserver.ocx", Fixture::kOkServer);

    const std::string key = "HKCU\\Software\\Wine\\AppDefaults\\" + copyName + "\\DllOverrides";
    ProcessResult reg =
        RunProcess({"wine", "reg", "add", key, "/v", "ole32", "/d", "native", "/f"}, WineEnvironment(), dir.work);
    ASSERT_EQ(0, reg.exitCode) << reg.err;

    ProcessResult r = RunTool(dir, ToolPath(copy.string()), {"okserver.ocx"});
    ASSERT_TRUE(r.started);
    E2E_EXPECT_RUN(dir, Stdout::kPipe, r, (Expected{"OleInitialize() failed.\n", 2}));
    const fs::path log = dir.Log();
    EXPECT_FALSE(fs::exists(log)) << "a server was called although OLE did not start";
}

} // namespace
