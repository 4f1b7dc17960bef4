/*
 * The words of every load cause, one list of formats, and the reading
 * that picks them: the path's kind, the module's header, then for a
 * Windows module that misses a dependency the walk of its imports.
 */
#include "Tavrin/LoadCause.h"

#include "Tavrin/DependencyWalk.h"
#include "lib/image/ElfHeader.h"
#include "lib/image/PeImage.h"
#include "lib/sys/Elipsis.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

extern const char kRegisterEntry[];
extern const char kUnregisterEntry[];

namespace {

using image::Machine;

// Every line the causes are told in, one constant a kind of cause. "%s"
// first is the file's name, unless the line above says otherwise.
namespace words {

const char kMissing[] = "%s does not exist.";
const char kNotOnSearchPath[] = "%s is in none of the directories the loader searches for a name without one.";
const char kDirectory[] = "%s is a directory, not a module.";
const char kDenied[] = "%s cannot be read: access is denied.";
const char kNotRegular[] = "%s is no regular file: a device, pipe or socket is never a module.";
const char kUnreadable[] = "%s could not be read.";
const char kNoModule[] = "%s is no module: it has no %s header.";
const char kDamagedPe[] = "%s is a damaged module: its PE header is cut short or out of place.";
const char kSectionsCut[] = "%s is a damaged module: the file ends before its sections do.";
const char kDamagedElf[] = "%s is a damaged module: its ELF header is cut short or of no known kind.";
const char kWindowsModule[] = "%s is a Windows module; this build loads ELF shared objects only.";
const char kElfModule[] = "%s is an ELF file, not a Windows module.";
const char kNotShared[] = "%s is an ELF executable or object file, not a shared object.";
// name, its bits, this build's bits twice
const char kOtherClass[] = "%s is a %d-bit module; this %d-bit build loads %d-bit modules only.";
// name, its machine, this build's machine
const char kOtherMachine[] = "%s is built for %s; this build loads %s modules only.";
// the loader's text
const char kLoaderSays[] = "the loader says: %s";
// the chain, then: no further argument; the machine and the path; the path
const char kNeedsMissing[] = "%s, which was not found.";
const char kNeedsOtherMachine[] = "%s, which was found only built for %s (%s).";
const char kNeedsNoModule[] = "%s, which is no module or a damaged one (%s).";
// the chain up to the importer, the function, the module, its path
const char kLacksFunction[] = "%s imports %s from %s (%s), which does not export it.";
// the server, the module
const char kDelayedMissing[] = "%s delay-loads %s, which was not found: its first call into it will fail.";
const char kTablesDamaged[] = "%s has a damaged import or export table: what it needs cannot be read whole.";
const char kNothingMissing[] = "every module %s needs was found, with every function it imports by name.";
// name, the export, the entry point
const char kDecorated[] =
    "%s exports %s, a decorated name: export it undecorated as %s, with a .def file or the linker's --kill-at.";
const char kDecoratedElf[] =
    "%s exports %s, a decorated name: export it undecorated as %s, declared extern \"C\" and named as it is.";
// name, the two entry points
const char kNoSelfRegistration[] = "%s exports neither %s nor %s: it is no self-registering server.";
const char kClassObjectOnly[] =
    "%s does export DllGetClassObject: it is a COM server whose classes are registered by other means.";
const char kNoClassObject[] = "%s does not export DllGetClassObject either: it is no COM in-process server.";
// name, the entry point it has, the one asked for
const char kOnlyTheOther[] = "%s exports %s, but not %s.";

}  // namespace words

const char kClassObjectEntry[] = "DllGetClassObject";
// Read no more of a file than this: a module is far smaller.
const size_t kMaxModuleBytes = (size_t)256 << 20;
const size_t kLineSize = 4096;
const size_t kSearchDirSize = 1024;

// Adds the line of a cause, its words (a format of words::) filled with
// the arguments.
void Say(std::vector<std::string>* lines, const char* format, ...) TAVRIN_PRINTF(2, 3);
void Say(std::vector<std::string>* lines, const char* format, ...)
{
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    lines->push_back(line);
}

// The file name of a path: after its last "\" or "/".
std::string FileName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/')
            name = p + 1;
    }
    return name;
}

std::string DirOf(const char* path)
{
    const std::string whole = path;
    const size_t end = whole.size() - FileName(path).size();
    return whole.substr(0, end);
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>* bytes)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    uint8_t chunk[65536];
    size_t got;
    bool whole = true;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (bytes->size() + got > kMaxModuleBytes) {
            whole = false;
            break;
        }
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    whole = whole && !ferror(file);
    fclose(file);
    return whole;
}

// "a.ocx needs b.dll, which needs c.dll", of the first count names.
std::string Chain(const std::vector<std::string>& chain, size_t count)
{
    std::string text = chain.empty() ? std::string() : chain[0];
    for (size_t i = 1; i < count && i < chain.size(); ++i)
        text += (i == 1 ? " needs " : ", which needs ") + chain[i];
    return text;
}

void SayFinding(std::vector<std::string>* lines, const DependencyFinding& finding)
{
    const std::vector<std::string>& chain = finding.chain;
    const std::string needs = Chain(chain, chain.size());
    switch (finding.fault) {
    case DependencyFault::kNone:
        return;
    case DependencyFault::kMissing:
        Say(lines, words::kNeedsMissing, needs.c_str());
        return;
    case DependencyFault::kOtherMachine:
        Say(lines, words::kNeedsOtherMachine, needs.c_str(), image::MachineName(finding.machine),
            finding.path.c_str());
        return;
    case DependencyFault::kNoModule:
        Say(lines, words::kNeedsNoModule, needs.c_str(), finding.path.c_str());
        return;
    case DependencyFault::kMissingFunction: {
        // The importer is the last but one: "a.ocx needs b.dll, which" imports ...
        std::string importer = Chain(chain, chain.size() - 1);
        if (chain.size() > 2)
            importer += ", which";
        Say(lines, words::kLacksFunction, importer.c_str(), finding.function.c_str(), chain.back().c_str(),
            finding.path.c_str());
        return;
    }
    }
}

// A name without a directory, as a registration may give one: the loader
// looks for it on its search path, not in the current directory alone.
bool IsBareName(const char* path)
{
    return strpbrk(path, "\\/:") == nullptr;
}

// The file the loader's search finds for a bare name, into *found.
bool FindOnSearchPath(const char* name, std::string* found)
{
    char dir[kSearchDirSize];
    for (int i = 0; PlatformLoaderSearchDir(i, dir, sizeof dir); ++i) {
        std::string candidate = dir;
        if (!candidate.empty() && candidate.back() != '\\' && candidate.back() != '/')
            candidate += '\\';
        candidate += name;
        if (PlatformPathKind(candidate.c_str()) != kPlatformFileMissing) {
            *found = candidate;
            return true;
        }
    }
    return false;
}

WalkFiles LoaderFiles(const char* path)
{
    WalkFiles files;
    files.searchDirs.push_back(DirOf(path));
    char dir[kSearchDirSize];
    for (int i = 0; PlatformLoaderSearchDir(i, dir, sizeof dir); ++i)
        files.searchDirs.push_back(dir);
    files.read = [](const std::string& file, std::vector<uint8_t>* bytes) {
        return PlatformPathKind(file.c_str()) == kPlatformFileRegular && ReadWhole(file, bytes);
    };
    files.resident = [](const std::string& name) { return PlatformIsKnownModule(name.c_str()) != 0; };
    return files;
}

void WindowsModuleCauses(std::vector<std::string>* lines, const char* path, const std::string& name,
                         const std::vector<uint8_t>& bytes, DWORD code)
{
    image::PeImage pe;
    switch (image::ReadPeImage(bytes.data(), bytes.size(), &pe)) {
    case image::PeHeader::kNoImage: {
        image::ElfInfo elf;
        if (image::ReadElfHeader(bytes.data(), bytes.size(), &elf) == image::ElfHeader::kNoImage)
            Say(lines, words::kNoModule, name.c_str(), "PE");
        else
            Say(lines, words::kElfModule, name.c_str());
        return;
    }
    case image::PeHeader::kDamaged:
        Say(lines, words::kDamagedPe, name.c_str());
        return;
    case image::PeHeader::kImage:
        break;
    }
    if (pe.machine != image::ThisMachine()) {
        Say(lines, words::kOtherMachine, name.c_str(), image::MachineName(pe.machine),
            image::MachineName(image::ThisMachine()));
        return;
    }
    if (pe.sectionsCut) {
        Say(lines, words::kSectionsCut, name.c_str());
        return;
    }
    // A dependency missing, lacking a function, or of another machine.
    if (code != ERROR_MOD_NOT_FOUND && code != ERROR_PROC_NOT_FOUND && code != ERROR_BAD_EXE_FORMAT)
        return;
    const DependencyReport report = WalkDependencies(name, pe, LoaderFiles(path));
    SayFinding(lines, report.load);
    if (report.load.fault == DependencyFault::kNone)
        Say(lines, pe.tablesDamaged ? words::kTablesDamaged : words::kNothingMissing, name.c_str());
    if (report.delayed.fault != DependencyFault::kNone)
        Say(lines, words::kDelayedMissing, name.c_str(), report.delayed.chain.back().c_str());
}

void ElfModuleCauses(std::vector<std::string>* lines, const std::string& name, const std::vector<uint8_t>& bytes)
{
    image::ElfInfo elf;
    switch (image::ReadElfHeader(bytes.data(), bytes.size(), &elf)) {
    case image::ElfHeader::kNoImage:
        if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z')
            Say(lines, words::kWindowsModule, name.c_str());
        else
            Say(lines, words::kNoModule, name.c_str(), "ELF");
        return;
    case image::ElfHeader::kDamaged:
        Say(lines, words::kDamagedElf, name.c_str());
        return;
    case image::ElfHeader::kNotShared:
        Say(lines, words::kNotShared, name.c_str());
        return;
    case image::ElfHeader::kSharedObject:
        break;
    }
    const int bits = PlatformBuildBits();
    if (elf.bits != bits)
        Say(lines, words::kOtherClass, name.c_str(), elf.bits, bits, bits);
    else if (elf.machine != image::ThisMachine())
        Say(lines, words::kOtherMachine, name.c_str(), image::MachineName(elf.machine),
            image::MachineName(image::ThisMachine()));
}

bool Exports(HMODULE module, const std::string& name)
{
    return GetProcAddress(module, name.c_str()) != nullptr;
}

}  // namespace

std::vector<std::string> LoadFailureCauses(const char* path, DWORD code, const char* loaderText)
{
    std::vector<std::string> lines;
    const std::string name = FileName(path);
    std::string file = path;
    if (image::ModulesArePe() && IsBareName(path) && !FindOnSearchPath(path, &file)) {
        Say(&lines, words::kNotOnSearchPath, name.c_str());
        return lines;
    }
    path = file.c_str();
    switch (PlatformPathKind(path)) {
    case kPlatformFileMissing:
        Say(&lines, words::kMissing, name.c_str());
        return lines;
    case kPlatformFileDirectory:
        Say(&lines, words::kDirectory, name.c_str());
        return lines;
    case kPlatformFileDenied:
        Say(&lines, words::kDenied, name.c_str());
        return lines;
    case kPlatformFileOther:
        Say(&lines, words::kNotRegular, name.c_str());
        return lines;
    case kPlatformFileRegular:
        break;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWhole(path, &bytes)) {
        Say(&lines, words::kUnreadable, name.c_str());
        return lines;
    }
    if (image::ModulesArePe())
        WindowsModuleCauses(&lines, path, name, bytes, code);
    else
        ElfModuleCauses(&lines, name, bytes);
    if (loaderText && *loaderText)
        Say(&lines, words::kLoaderSays, loaderText);
    return lines;
}

std::vector<std::string> MissingEntryCauses(HMODULE module, const char* path, const char* entryPoint)
{
    std::vector<std::string> lines;
    const std::string name = FileName(path);
    // The decorations a compiler gives a function of no arguments:
    // stdcall's "@0" with or without the underscore, and cdecl's underscore.
    const std::string entry = entryPoint;
    const std::string lookAlikes[] = {entry + "@0", "_" + entry + "@0", "_" + entry};
    for (const std::string& alike : lookAlikes) {
        if (Exports(module, alike)) {
            Say(&lines, image::ModulesArePe() ? words::kDecorated : words::kDecoratedElf, name.c_str(), alike.c_str(),
                entryPoint);
            return lines;
        }
    }
    const char* other = strcmp(entryPoint, kRegisterEntry) == 0 ? kUnregisterEntry : kRegisterEntry;
    if (Exports(module, other)) {
        Say(&lines, words::kOnlyTheOther, name.c_str(), other, entryPoint);
        return lines;
    }
    Say(&lines, words::kNoSelfRegistration, name.c_str(), kRegisterEntry, kUnregisterEntry);
    Say(&lines, Exports(module, kClassObjectEntry) ? words::kClassObjectOnly : words::kNoClassObject, name.c_str());
    return lines;
}
