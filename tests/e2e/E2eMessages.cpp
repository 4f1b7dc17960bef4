/*
 * Builds the texts an end-to-end case expects by joining fixed wording with the names and paths it
 * is given. Nothing is looked up or filled in here: placeholders such as "{dir}{sep}a.ocx" pass
 * through as they stand, and the test expands them before it compares. Reports for standard output
 * end in "\n", so a case can add them up in the order of its files; fragments and single lines for
 * standard error mostly do not.
 */
#include "E2eMessages.h"

namespace e2e {

std::string UsageVersion(const std::string& version)
{
    // "1.2" has its dot at 1, so minor is "2" and gets three zeros: "v1.0002". Without a dot minor
    // is empty and "1" gives "v1.0000". The size check keeps 4 - minor.size() from wrapping around
    // when minor is longer than four digits.
    const size_t dot = version.find('.');
    std::string minor = dot == std::string::npos ? "" : version.substr(dot + 1);
    if (minor.size() < 4)
        minor.insert(0, 4 - minor.size(), '0');
    return "v" + version.substr(0, dot) + "." + minor;
}

// Character arrays are initialised before any dynamic initialisation, so the case table, a global
// of another source file, can use them while it is being built; std::string objects would give no
// such order. The header's extern declarations give these constants external linkage.
const char kRegister[] = "DllRegisterServer";
const char kUnregister[] = "DllUnregisterServer";

const char kAccessDenied[] = "0x00000005";
const char kModNotFound[] = "0x0000007e";
const char kProcNotFound[] = "0x0000007f";
const char kInvalidName[] = "0x0000007b";
const char kBadExeFormat[] = "0x000000c1";
const char kNameTooLong[] = "0x000000ce";

std::string Block(const char* entry, const std::string& oleName, const std::string& path, const char* status)
{
    // The labels are padded to eight characters. The full stop after status is added here, so
    // callers pass "Success" without one.
    return "OleName  = " + oleName + "\nFilePath = " + path + "\nCall     = " + entry + "()\nStatus   = " + status +
           ".\n";
}

std::string Registered(const std::string& oleName, const std::string& path)
{
    return Block(kRegister, oleName, path, "Success");
}

std::string Refused(const std::string& oleName, const std::string& path)
{
    return Block(kRegister, oleName, path, "Failure");
}

std::string Unregistered(const std::string& oleName, const std::string& path)
{
    return Block(kUnregister, oleName, path, "Success");
}

std::string Found(const std::string& oleName, const std::string& path, const std::string& clsid)
{
    return "OleName  = " + oleName + "\nFilePath = " + path + "\nGuid     = " + clsid + "\n";
}

std::string NotFound(const std::string& oleName)
{
    return "Object \"" + oleName + "\" not found in registry.\n";
}

std::string NoServer(const std::string& shown)
{
    return "Object \"" + shown + "\" has no InprocServer32 entry in registry.\n";
}

std::string LoadFailed(const std::string& path, const char* errorText)
{
    return "LoadLibrary(\"" + path + "\") failed.\nGetLastError returns " + errorText + ".\n";
}

std::string Returned(const char* entry, const std::string& code)
{
    // Ends in ": " so that a case can append the words for the code. The std::string is needed
    // because two character pointers cannot be added.
    return std::string("tavrin: ") + entry + "() returned " + code + ": ";
}

std::string Crashed(const std::string& path, const char* entry)
{
    return "tavrin: " + path + " crashed in " + entry + "(): ";
}

std::string Searched(const std::string& oleName)
{
    return "tavrin: looked for the ProgIDs " + oleName +
           ".* under HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes, then for servers named " + oleName +
           " under HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID";
}

std::string NameWithDot(const std::string& oleName)
{
    return "tavrin: the object name \"" + oleName +
           "\" is one with a dot, which no ProgID and no server file name can match\n";
}

const char kFullAccessRefused[] =
    "tavrin: HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes could not be opened with full access, and without that right "
    "nothing is ever found\n";

namespace {

// The half both reports share; its blank line separates it from the advice.
std::string NotFoundIn(const std::string& path, const char* entry)
{
    return path + " was loaded, but the " + entry + "() entry point was not found.\n\n";
}

std::string LogLine(const char* entry, const std::string& path)
{
    return std::string(entry) + " " + path;
}

} // namespace

std::string NotExportedServer(const std::string& path, const char* entry)
{
    // The caller picks the variant, as no extension is examined here: "x.Dll" takes this one,
    // "x.ocxx" the other.
    return NotFoundIn(path, entry) + entry + " may not be exported, or a corrupt version of " + path +
           " may be in memory.\n";
}

std::string NotExportedOther(const std::string& path, const char* entry)
{
    return NotFoundIn(path, entry) + path + " does not appear to be a .DLL or .OCX file.\n";
}

std::string Called(const std::string& path)
{
    return LogLine(kRegister, path);
}

std::string UnregisterCalled(const std::string& path)
{
    return LogLine(kUnregister, path);
}

std::string NoSuchFile(const std::string& name)
{
    return name + " does not exist.";
}

std::string NoRegularFile(const std::string& name)
{
    return name + " is no regular file: a device, pipe or socket is never a module.";
}

std::string NoModuleHeader(const std::string& name)
{
    return name + " is no module: it has no {format} header.";
}

// The {native} mark lets a case for both platforms list this line beside its Windows ones.
const char kLoaderSays[] = "{native}the loader says: ...";

std::string NotSelfRegistering(const std::string& name)
{
    return name + " exports neither DllRegisterServer nor DllUnregisterServer: it is no self-registering server.";
}

std::string NoClassObject(const std::string& name)
{
    // "either" reads on from NotSelfRegistering, whose line comes first.
    return name + " does not export DllGetClassObject either: it is no COM in-process server.";
}

std::string ClassObjectOnly(const std::string& name)
{
    return name + " does export DllGetClassObject: it is a COM server whose classes are registered by other means.";
}

std::string Decorated(const std::string& name, const std::string& exported, const char* entry)
{
    return name + " exports " + exported + ", a decorated name: export it undecorated as " + entry +
           ", with a .def file or the linker's --kill-at.";
}

std::string DecoratedElf(const std::string& name, const std::string& exported, const char* entry)
{
    return name + " exports " + exported + ", a decorated name: export it undecorated as " + entry +
           ", declared extern \"C\" and named as it is.";
}

std::string OtherMachine(const std::string& name, const std::string& machine, const std::string& own)
{
    // The file's machine comes first, then the tool's: x86 and x64 give "built for x86; this build
    // loads x64 modules only."
    return name + " is built for " + machine + "; this build loads " + own + " modules only.";
}

} // namespace e2e
