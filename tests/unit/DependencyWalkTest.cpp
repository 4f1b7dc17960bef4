/*
 * The dependency walk over files of the test's own: which module or
 * function it names as missing, through which chain, in the loader's
 * search order, and that cycles, API sets, known modules and long chains
 * end it well.
 */
#include "Tavrin/DependencyWalk.h"

#include "PeBuilder.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using image::PeImage;
using pebuilder::Pe;

// Files by path, "dir\name", and the modules taken as known.
class Files {
public:
    void Put(const std::string& path, const Pe& pe) { files_[path] = pe.Build(); }
    void PutBytes(const std::string& path, const std::string& bytes) { files_[path] = bytes; }
    void Known(const std::string& name) { known_.insert(name); }

    WalkFiles Walk(const std::vector<std::string>& dirs) const
    {
        WalkFiles walk;
        walk.searchDirs = dirs;
        walk.read = [this](const std::string& path, std::vector<uint8_t>* bytes) {
            auto it = files_.find(path);
            if (it == files_.end())
                return false;
            bytes->assign(it->second.begin(), it->second.end());
            return true;
        };
        walk.resident = [this](const std::string& name) { return known_.count(name) != 0; };
        return walk;
    }

private:
    std::map<std::string, std::string> files_;
    std::set<std::string> known_;
};

Pe Needs(std::vector<pebuilder::Import> imports, std::vector<std::string> exports = {})
{
    Pe pe;
    pe.imports = std::move(imports);
    pe.exports = std::move(exports);
    return pe;
}

DependencyReport WalkFrom(const Files& files, const Pe& server, const std::vector<std::string>& dirs = {"srv", "sys"})
{
    PeImage image;
    const std::string bytes = server.Build();
    EXPECT_EQ(image::PeHeader::kImage, image::ReadPeImage((const uint8_t*)bytes.data(), bytes.size(), &image));
    return WalkDependencies("a.ocx", image, files.Walk(dirs));
}

const Pe kLeaf = Needs({}, {"Leaf"});

TEST(DependencyWalk, NamesTheFirstMissingModuleAndItsChain)
{
    Files files;
    files.Put("srv\\b.dll", Needs({{"c.dll", {"Leaf"}}}, {"Middle"}));
    DependencyReport r = WalkFrom(files, Needs({{"b.dll", {"Middle"}}, {"z.dll", {"Z"}}}));
    EXPECT_EQ(DependencyFault::kMissing, r.load.fault);
    EXPECT_EQ((std::vector<std::string>{"a.ocx", "b.dll", "c.dll"}), r.load.chain);
    EXPECT_EQ(DependencyFault::kNone, r.delayed.fault);

    files.Put("sys\\c.dll", kLeaf);
    r = WalkFrom(files, Needs({{"b.dll", {"Middle"}}, {"z.dll", {"Z"}}}));
    EXPECT_EQ(DependencyFault::kMissing, r.load.fault);
    EXPECT_EQ((std::vector<std::string>{"a.ocx", "z.dll"}), r.load.chain);
}

TEST(DependencyWalk, NamesTheFunctionAFoundModuleLacks)
{
    Files files;
    files.Put("srv\\b.dll", Needs({{"c.dll", {"Leaf", "Gone"}}}, {"Middle"}));
    files.Put("sys\\c.dll", kLeaf);
    DependencyReport r = WalkFrom(files, Needs({{"b.dll", {"Middle"}}}));
    EXPECT_EQ(DependencyFault::kMissingFunction, r.load.fault);
    EXPECT_EQ((std::vector<std::string>{"a.ocx", "b.dll", "c.dll"}), r.load.chain);
    EXPECT_EQ("Gone", r.load.function);
    EXPECT_EQ("sys\\c.dll", r.load.path);
}

// The first directory that holds the name wins, as for the loader: a
// module in the server's directory shadows a whole one in the system's.
TEST(DependencyWalk, SearchesTheDirectoriesInOrder)
{
    Files files;
    files.Put("srv\\c.dll", Needs({}, {"Other"}));
    files.Put("sys\\c.dll", kLeaf);
    DependencyReport r = WalkFrom(files, Needs({{"c.dll", {"Leaf"}}}));
    EXPECT_EQ(DependencyFault::kMissingFunction, r.load.fault);
    EXPECT_EQ("srv\\c.dll", r.load.path);

    r = WalkFrom(files, Needs({{"c.dll", {"Leaf"}}}), {"sys", "srv"});
    EXPECT_EQ(DependencyFault::kNone, r.load.fault);
}

// A module of another machine is passed over; only when no module of the
// server's own is found is it named.
TEST(DependencyWalk, OtherMachinesArePassedOver)
{
    Pe wide = kLeaf;
    wide.machine = pebuilder::kX64;
    Files files;
    files.Put("srv\\c.dll", wide);
    DependencyReport r = WalkFrom(files, Needs({{"c.dll", {"Leaf"}}}));
    EXPECT_EQ(DependencyFault::kOtherMachine, r.load.fault);
    EXPECT_EQ(image::Machine::kX64, r.load.machine);
    EXPECT_EQ("srv\\c.dll", r.load.path);

    files.Put("sys\\c.dll", kLeaf);
    r = WalkFrom(files, Needs({{"c.dll", {"Leaf"}}}));
    EXPECT_EQ(DependencyFault::kNone, r.load.fault);
}

TEST(DependencyWalk, AFileThatIsNoModuleStopsTheSearch)
{
    Files files;
    files.PutBytes("srv\\c.dll", "text, not a module");
    files.Put("sys\\c.dll", kLeaf);
    DependencyReport r = WalkFrom(files, Needs({{"c.dll", {"Leaf"}}}));
    EXPECT_EQ(DependencyFault::kNoModule, r.load.fault);
    EXPECT_EQ("srv\\c.dll", r.load.path);
}

TEST(DependencyWalk, ApiSetsAndKnownModulesAreNeverMissing)
{
    Files files;
    files.Known("KERNEL32.dll");
    DependencyReport r = WalkFrom(files, Needs({{"api-ms-win-core-synch-l1-2-0.dll", {"Sleep"}},
                                                {"EXT-MS-win-ntuser-window-l1-1-0.dll", {"X"}},
                                                {"KERNEL32.dll", {"Sleep"}}}));
    EXPECT_EQ(DependencyFault::kNone, r.load.fault);
    EXPECT_TRUE(IsApiSetName("API-MS-Win-Core-File-L1-1-0.dll"));
    EXPECT_FALSE(IsApiSetName("apims.dll"));
}

// b.dll and c.dll need each other; each is read once and the walk ends.
TEST(DependencyWalk, CyclesEnd)
{
    Files files;
    files.Put("srv\\b.dll", Needs({{"c.dll", {"C"}}}, {"B"}));
    files.Put("srv\\c.dll", Needs({{"B.DLL", {"B"}}, {"d.dll", {"D"}}}, {"C"}));
    DependencyReport r = WalkFrom(files, Needs({{"b.dll", {"B"}}}));
    EXPECT_EQ(DependencyFault::kMissing, r.load.fault);
    EXPECT_EQ((std::vector<std::string>{"a.ocx", "b.dll", "c.dll", "d.dll"}), r.load.chain);
}

// A chain longer than the walk goes: it ends, and claims nothing beyond.
TEST(DependencyWalk, DepthIsBounded)
{
    Files files;
    const size_t length = kWalkMaxDepth + 10;
    for (size_t i = 0; i < length; ++i)
        files.Put("srv\\m" + std::to_string(i) + ".dll", Needs({{"m" + std::to_string(i + 1) + ".dll", {"F"}}}, {"F"}));
    DependencyReport r = WalkFrom(files, Needs({{"m0.dll", {"F"}}}));
    EXPECT_EQ(DependencyFault::kNone, r.load.fault);

    files.Put("srv\\m3.dll", Needs({{"gone.dll", {"F"}}}, {"F"}));
    r = WalkFrom(files, Needs({{"m0.dll", {"F"}}}));
    EXPECT_EQ(DependencyFault::kMissing, r.load.fault);
    EXPECT_EQ(6u, r.load.chain.size());
}

// A delay-loaded module is loaded at its first call, not with the server:
// it is no cause of a failed load, and is told apart.
TEST(DependencyWalk, DelayLoadedModulesAreToldApart)
{
    Files files;
    Pe server = Needs({{"b.dll", {"B"}}});
    server.delayed = {{"late.dll", {"Late"}}, {"b.dll", {"B"}}};
    DependencyReport r = WalkFrom(files, server);
    EXPECT_EQ(DependencyFault::kMissing, r.load.fault);
    EXPECT_EQ((std::vector<std::string>{"a.ocx", "b.dll"}), r.load.chain);
    EXPECT_EQ(DependencyFault::kMissing, r.delayed.fault);
    EXPECT_EQ((std::vector<std::string>{"a.ocx", "late.dll"}), r.delayed.chain);

    files.Put("srv\\b.dll", Needs({}, {"B"}));
    r = WalkFrom(files, server);
    EXPECT_EQ(DependencyFault::kNone, r.load.fault);
    EXPECT_EQ((std::vector<std::string>{"a.ocx", "late.dll"}), r.delayed.chain);
}

// Where a module's export table cannot be read whole, no function is
// claimed missing from it.
TEST(DependencyWalk, NoFunctionIsClaimedFromADamagedExportTable)
{
    std::string cut = Needs({}, {"Leaf", "Other"}).Build();
    cut.resize(cut.size() - 6);
    Files files;
    files.PutBytes("srv\\c.dll", cut);
    DependencyReport r = WalkFrom(files, Needs({{"c.dll", {"Elsewhere"}}}));
    EXPECT_EQ(DependencyFault::kNone, r.load.fault);
}

}  // namespace
