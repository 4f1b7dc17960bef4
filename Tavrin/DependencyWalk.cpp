/*
 * The walk over the import tables: a depth-first search that remembers
 * every module it has found by its folded name, with what that module
 * exports, so that a module needed twice is read once and a cycle ends.
 */
#include "Tavrin/DependencyWalk.h"

#include "lib/text/AsciiFold.h"

#include <string.h>

#include <map>
#include <set>

namespace {

using image::PeHeader;
using image::PeImage;
using image::PeImport;

const char* const kApiSetPrefixes[] = {"api-ms-", "ext-ms-"};

std::string FoldName(const std::string& name)
{
    std::string folded = name;
    for (char& c : folded)
        c = asciifold::FoldChar(c);
    return folded;
}

std::string JoinDir(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    const char last = dir.back();
    return last == '\\' || last == '/' ? dir + name : dir + "\\" + name;
}

// A module the walk found: where, and what it exports.
struct Found {
    std::string path;
    std::set<std::string> exports;
    bool exportsKnown = false;  // its export table was read whole
};

class Walk {
public:
    Walk(const WalkFiles& files, image::Machine machine) : files_(files), machine_(machine) {}

    DependencyReport report;

    // Visits the imports of image, reached through chain; false once a
    // fault is found.
    bool Visit(const PeImage& image, std::vector<std::string>& chain)
    {
        for (const PeImport& import : image.imports) {
            if (import.delayed || IsApiSetName(import.module) || files_.resident(import.module))
                continue;
            const std::string key = FoldName(import.module);
            auto known = found_.find(key);
            if (known == found_.end()) {
                if (found_.size() >= kWalkMaxModules)
                    return true;
                PeImage dependency;
                DependencyFinding fault;
                if (!Locate(import.module, &dependency, &fault)) {
                    Fail(chain, import.module, fault);
                    return false;
                }
                known = found_.emplace(key, Record(fault.path, dependency)).first;
                if (!Check(import, known->second, chain))
                    return false;
                if (chain.size() <= kWalkMaxDepth) {
                    chain.push_back(import.module);
                    bool fine = Visit(dependency, chain);
                    chain.pop_back();
                    if (!fine)
                        return false;
                }
                continue;
            }
            if (!Check(import, known->second, chain))
                return false;
        }
        return true;
    }

    // The first delay-loaded module of image that no search finds.
    void DelayedOf(const PeImage& image, const std::vector<std::string>& chain)
    {
        for (const PeImport& import : image.imports) {
            if (!import.delayed || IsApiSetName(import.module) || files_.resident(import.module))
                continue;
            if (found_.count(FoldName(import.module)) != 0)
                continue;
            PeImage dependency;
            DependencyFinding fault;
            if (Locate(import.module, &dependency, &fault))
                continue;
            report.delayed = fault;
            report.delayed.chain = chain;
            report.delayed.chain.push_back(import.module);
            return;
        }
    }

private:
    static Found Record(const std::string& path, const PeImage& image)
    {
        Found found;
        found.path = path;
        found.exports.insert(image.exports.begin(), image.exports.end());
        found.exportsKnown = !image.tablesDamaged;
        return found;
    }

    // Finds name as the loader does: the first file of that name in the
    // search directories that is a module of this machine. A module of
    // another machine is passed over; a file that is no module stops the
    // search, as it stops the loader. On failure *fault says why.
    bool Locate(const std::string& name, PeImage* image, DependencyFinding* fault)
    {
        fault->fault = DependencyFault::kMissing;
        std::vector<uint8_t> bytes;
        for (const std::string& dir : files_.searchDirs) {
            const std::string path = JoinDir(dir, name);
            bytes.clear();
            if (!files_.read(path, &bytes))
                continue;
            PeHeader header = image::ReadPeImage(bytes.data(), bytes.size(), image);
            if (header != PeHeader::kImage) {
                fault->fault = DependencyFault::kNoModule;
                fault->path = path;
                return false;
            }
            if (image->machine != machine_) {
                if (fault->fault == DependencyFault::kMissing) {
                    fault->fault = DependencyFault::kOtherMachine;
                    fault->path = path;
                    fault->machine = image->machine;
                }
                continue;
            }
            fault->fault = DependencyFault::kNone;
            fault->path = path;
            return true;
        }
        return false;
    }

    // Every function that import names is exported by the module found.
    bool Check(const PeImport& import, const Found& found, const std::vector<std::string>& chain)
    {
        if (!found.exportsKnown)
            return true;
        for (const std::string& function : import.functions) {
            if (found.exports.count(function) == 0) {
                DependencyFinding fault;
                fault.fault = DependencyFault::kMissingFunction;
                fault.path = found.path;
                fault.function = function;
                Fail(chain, import.module, fault);
                return false;
            }
        }
        return true;
    }

    void Fail(const std::vector<std::string>& chain, const std::string& module, const DependencyFinding& fault)
    {
        report.load = fault;
        report.load.chain = chain;
        report.load.chain.push_back(module);
    }

    const WalkFiles& files_;
    const image::Machine machine_;
    std::map<std::string, Found> found_;
};

}  // namespace

bool IsApiSetName(const std::string& name)
{
    const std::string folded = FoldName(name);
    for (const char* prefix : kApiSetPrefixes) {
        if (folded.compare(0, strlen(prefix), FoldName(prefix)) == 0)
            return true;
    }
    return false;
}

DependencyReport WalkDependencies(const std::string& serverName, const PeImage& server, const WalkFiles& files)
{
    Walk walk(files, server.machine);
    std::vector<std::string> chain{serverName};
    walk.Visit(server, chain);
    walk.DelayedOf(server, chain);
    return walk.report;
}
