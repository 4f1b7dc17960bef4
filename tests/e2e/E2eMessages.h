/*
 * The texts the tool writes, as the end-to-end cases expect them: the
 * status block of a call, the lookup's reports, the loader's failures, and
 * the lines the fixture modules log for each call. Paths and names are
 * passed in as the case fills them.
 */
#ifndef TAVRIN_E2E_MESSAGES_H
#define TAVRIN_E2E_MESSAGES_H

#include <string>

namespace e2e {

// The version as the usage text writes it: "1.2" as "v1.0002", the minor
// number in four digits.
std::string UsageVersion(const std::string& version);

extern const char kRegister[];    // the entry point a registration calls
extern const char kUnregister[];  // the one -u calls

// What GetLastError returns, as the tool writes it.
extern const char kAccessDenied[];  // 5
extern const char kModNotFound[];   // 126
extern const char kProcNotFound[];  // 127
extern const char kInvalidName[];   // 123
extern const char kBadExeFormat[];  // 193
extern const char kNameTooLong[];   // 206

// The block the tool writes after calling entry in the server at path.
std::string Block(const char* entry, const std::string& oleName, const std::string& path, const char* status);
std::string Registered(const std::string& oleName, const std::string& path);
std::string Refused(const std::string& oleName, const std::string& path);
std::string Unregistered(const std::string& oleName, const std::string& path);

// -f's report of a registered object.
std::string Found(const std::string& oleName, const std::string& path, const std::string& clsid);
std::string NotFound(const std::string& oleName);
std::string NoServer(const std::string& shown);

std::string LoadFailed(const std::string& path, const char* errorText = kModNotFound);

// The module at path lacks entry. Which advice follows depends on the
// extension alone: a server's (.ocx, .dll), or any other file's.
std::string NotExportedServer(const std::string& path, const char* entry = kRegister);
std::string NotExportedOther(const std::string& path, const char* entry = kRegister);

// Standard error's first words after a failed entry point: what entry
// returned, code in eight hexadecimal digits; its words follow.
std::string Returned(const char* entry, const std::string& code);
// Standard error's first words when the server at path crashed in entry;
// what happened follows.
std::string Crashed(const std::string& path, const char* entry = kRegister);
// Standard error's line on where a lookup that found nothing looked, up to
// the registry views, which follow on Windows.
std::string Searched(const std::string& oleName);
// Standard error's line for an object name with a dot, which never matches.
std::string NameWithDot(const std::string& oleName);
// Standard error's line when the classes root refuses full access.
extern const char kFullAccessRefused[];

// The tool's lines on standard error, after "tavrin: ", that say why a
// file named name did not load or lacks its entry point (see Row::err).
std::string NoSuchFile(const std::string& name);
std::string NoRegularFile(const std::string& name);
std::string NoModuleHeader(const std::string& name);
extern const char kLoaderSays[];  // natively, dlerror()'s own text follows
std::string NotSelfRegistering(const std::string& name);
std::string NoClassObject(const std::string& name);
std::string ClassObjectOnly(const std::string& name);
std::string Decorated(const std::string& name, const std::string& exported, const char* entry = kRegister);
std::string DecoratedElf(const std::string& name, const std::string& exported, const char* entry = kRegister);
std::string OtherMachine(const std::string& name, const std::string& machine, const std::string& own);

// The fixture log's line for a call of DllRegisterServer, or of
// DllUnregisterServer, in path.
std::string Called(const std::string& path);
std::string UnregisterCalled(const std::string& path);

} // namespace e2e

#endif // TAVRIN_E2E_MESSAGES_H
