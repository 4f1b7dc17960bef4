/*
 * Why a module's dependencies keep it from loading, found by reading the
 * files as the loader would find them, never by loading one: the first
 * module it needs that is not there (or is of another machine, or is no
 * module), or the first function it imports that the module found does not
 * export. The walk goes depth first through the import tables, in their
 * order, as the loader does; each module is read once, no deeper than
 * kWalkMaxDepth modules below the server and no more than kWalkMaxModules.
 *
 * How files are found and read is given to the walk, so that it reads the
 * same over the Windows search order and over a test's own files.
 */
#ifndef TAVRIN_DEPENDENCYWALK_H
#define TAVRIN_DEPENDENCYWALK_H

#include "lib/image/PeImage.h"

#include <functional>
#include <string>
#include <vector>

constexpr size_t kWalkMaxDepth = 16;
// The most modules one walk reads; beyond them it claims nothing.
constexpr size_t kWalkMaxModules = 512;

// How the walk sees the machine it runs on.
struct WalkFiles {
    // The directories the loader searches for a dependency, in order: the
    // server's own first.
    std::vector<std::string> searchDirs;
    // Reads the file at path whole into bytes; false when there is no
    // readable file there.
    std::function<bool(const std::string& path, std::vector<uint8_t>* bytes)> read;
    // Whether the loader takes a module of this name from elsewhere than
    // the search directories (a known DLL); such a module is never missing
    // and is not followed.
    std::function<bool(const std::string& name)> resident;
};

enum class DependencyFault {
    kNone,
    kMissing,          // no file of that name in any search directory
    kOtherMachine,     // found, but only built for another machine
    kNoModule,         // the first file found is no module, or a damaged one
    kMissingFunction,  // found, but it does not export a function imported from it
};

struct DependencyFinding {
    DependencyFault fault = DependencyFault::kNone;
    // File names from the server down to the module at fault: "a.ocx",
    // "b.dll", "c.dll" when a.ocx needs b.dll, which needs c.dll.
    std::vector<std::string> chain;
    std::string path;                                   // where the module at fault was found
    image::Machine machine = image::Machine::kUnknown;  // kOtherMachine: the one it was built for
    std::string function;                               // kMissingFunction: what the last but one imports
};

struct DependencyReport {
    DependencyFinding load;     // what keeps the server from loading
    DependencyFinding delayed;  // a delay-loaded module that is missing, which fails at its first call
};

// An API set name ("api-ms-...", "ext-ms-..."): the loader maps it to a
// module of its own, and no file of the name is looked for.
bool IsApiSetName(const std::string& name);

// Walks the dependencies of server, the image of the file named serverName,
// for a process of server's machine.
DependencyReport WalkDependencies(const std::string& serverName, const image::PeImage& server,
                                  const WalkFiles& files);

#endif  // TAVRIN_DEPENDENCYWALK_H
