/*
 * The PE image reader over bytes: what an image imports, delay-loads and
 * exports, its machine, and how a damaged or hostile file is read no
 * further than it holds.
 */
#include "lib/image/ElfHeader.h"
#include "lib/image/PeImage.h"

#include "PeBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using image::ElfHeader;
using image::Machine;
using image::PeHeader;
using image::PeImage;
using pebuilder::Pe;

// Builds images in memory, passes their bytes to the readers for PE and ELF, and compares the
// header verdict and the fields filled in. The PE tests start from a pebuilder::Pe, often the one
// Sample returns, and the damaged files are copies of built bytes with one field overwritten or
// the end cut off. The offsets used for that come from the builder's layout, so a change there has
// to be followed here. The ELF test writes its header bytes by hand.
PeHeader Read(const std::string& bytes, PeImage* out)
{
    return image::ReadPeImage((const uint8_t*)bytes.data(), bytes.size(), out);
}

// The ordinal import stands between two named ones, so a reader that stopped at it would lose
// FixtureExtra. The tests below count on these names and their order.
Pe Sample(uint16_t machine)
{
    Pe pe;
    pe.machine = machine;
    pe.imports = {{"bdep.dll", {"FixtureMiddle", "#7", "FixtureExtra"}}, {"KERNEL32.dll", {"Sleep"}}};
    pe.delayed = {{"late.dll", {"LateCall"}}};
    pe.exports = {"DllRegisterServer", "DllUnregisterServer"};
    return pe;
}

TEST(PeImage, ReadsTheTablesOfEachFormat)
{
    // x86 gives a PE32 image with 4-byte thunks, the other two PE32+ with 8-byte ones.
    const struct {
        uint16_t field;
        Machine machine;
    } cases[] = {{pebuilder::kX86, Machine::kX86}, {pebuilder::kX64, Machine::kX64},
                 {pebuilder::kArm64, Machine::kArm64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(image::MachineName(c.machine));
        PeImage pe;
        ASSERT_EQ(PeHeader::kImage, Read(Sample(c.field).Build(), &pe));
        EXPECT_EQ(c.machine, pe.machine);
        EXPECT_FALSE(pe.tablesDamaged);
        EXPECT_FALSE(pe.sectionsCut);
        // Two ordinary modules and then the delay-loaded one share a single list. The assertion
        // keeps the indexing below within it.
        ASSERT_EQ(3u, pe.imports.size());
        EXPECT_EQ("bdep.dll", pe.imports[0].module);
        EXPECT_FALSE(pe.imports[0].delayed);
        // Imports by ordinal are not listed.
        EXPECT_EQ((std::vector<std::string>{"FixtureMiddle", "FixtureExtra"}), pe.imports[0].functions);
        EXPECT_EQ("KERNEL32.dll", pe.imports[1].module);
        EXPECT_EQ("late.dll", pe.imports[2].module);
        EXPECT_TRUE(pe.imports[2].delayed);
        EXPECT_EQ(std::vector<std::string>{"LateCall"}, pe.imports[2].functions);
        EXPECT_TRUE(pe.hasExportTable);
        EXPECT_EQ((std::vector<std::string>{"DllRegisterServer", "DllUnregisterServer"}), pe.exports);
    }
}

TEST(PeImage, MachineNamesInWords)
{
    EXPECT_STREQ("x86", image::MachineName(image::MachineOfPe(pebuilder::kX86)));
    EXPECT_STREQ("x64", image::MachineName(image::MachineOfPe(pebuilder::kX64)));
    EXPECT_STREQ("ARM64", image::MachineName(image::MachineOfPe(pebuilder::kArm64)));
    EXPECT_EQ(Machine::kUnknown, image::MachineOfPe(0x0200));  // Itanium: no name here
    PeImage pe;
    // Build knows only two 64-bit machines, so this image is a PE32. A machine without a name is
    // no damage: the file still reads as an image, and its raw field is kept.
    Pe other = Sample(0x0200);
    ASSERT_EQ(PeHeader::kImage, Read(other.Build(), &pe));
    EXPECT_EQ(Machine::kUnknown, pe.machine);
    EXPECT_EQ(0x0200, pe.machineField);
}

TEST(PeImage, HeadersThatAreNoneOrDamaged)
{
    const std::string good = Sample(pebuilder::kX86).Build();
    std::string badSignature = good;
    badSignature[pebuilder::kPeOffset] = 'N';
    std::string farSignature = good;
    const uint32_t beyond = 0x7ffffff0;
    memcpy(&farSignature[0x3c], &beyond, 4);
    std::string badMagic = good;
    // The optional header starts 24 bytes after the signature does, and its low byte comes first:
    // the PE32 magic 0x10b turns into 0x10c.
    badMagic[pebuilder::kPeOffset + 24] = 0x0c;
    std::string manySections = good;
    const uint16_t sections = 97;
    // The section count lies 6 bytes on: 4 of signature, then 2 of machine.
    memcpy(&manySections[pebuilder::kPeOffset + 6], &sections, 2);
    // A file without "MZ" is no image; one that begins with it but fails later is a damaged one.
    // The cuts fall at the end of the DOS header, inside the file header, and 76 bytes into the
    // optional header.
    const struct {
        const char* what;
        std::string bytes;
        PeHeader header;
    } cases[] = {
        {"empty", "", PeHeader::kNoImage},
        {"text", "This file is text.\n", PeHeader::kNoImage},
        {"an ELF file", "\x7f" "ELF\x02\x01\x01", PeHeader::kNoImage},
        {"MZ alone", "MZ", PeHeader::kDamaged},
        {"DOS header only", good.substr(0, 64), PeHeader::kDamaged},
        {"file header cut", good.substr(0, pebuilder::kPeOffset + 10), PeHeader::kDamaged},
        {"optional header cut", good.substr(0, pebuilder::kPeOffset + 100), PeHeader::kDamaged},
        {"no PE signature", badSignature, PeHeader::kDamaged},
        {"signature past the end", farSignature, PeHeader::kDamaged},
        {"unknown optional header", badMagic, PeHeader::kDamaged},
        {"more sections than a loader takes", manySections, PeHeader::kDamaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeImage pe;
        EXPECT_EQ(c.header, Read(c.bytes, &pe));
        EXPECT_TRUE(pe.imports.empty());
    }
}

// A file cut inside its tables keeps what lies before the cut, and says
// the rest is missing.
TEST(PeImage, TablesCutShortAreReadAsFarAsTheyGo)
{
    Pe pe = Sample(pebuilder::kX86);
    // With these gone, the import tables are the last thing in the section, and the cut below hits
    // nothing else.
    pe.delayed.clear();
    pe.exports.clear();
    const std::string whole = pe.Build();
    // The second module's name is the last thing the section holds but its
    // name table: cut there, the first import is whole and the second lost.
    const size_t second = whole.find("KERNEL32.dll");
    ASSERT_NE(std::string::npos, second);
    PeImage read;
    // Keeps "KERN" without its terminator. The descriptors and all of the first module lie before
    // it, while the section header still claims the full length, hence both flags.
    ASSERT_EQ(PeHeader::kImage, Read(whole.substr(0, second + 4), &read));
    EXPECT_TRUE(read.tablesDamaged);
    EXPECT_TRUE(read.sectionsCut);
    ASSERT_EQ(1u, read.imports.size());
    EXPECT_EQ("bdep.dll", read.imports[0].module);

    // A directory that points where no section is.
    std::string astray = whole;
    // The one section begins at 0x1000 and is far too short to reach this RVA. The file itself is
    // whole, so sectionsCut has to be false again although the same PeImage held true from the
    // read before.
    const uint32_t nowhere = 0x90000;
    memcpy(&astray[pe.DirectoriesAt() + pebuilder::kImportDirectoryAt * 8], &nowhere, 4);
    ASSERT_EQ(PeHeader::kImage, Read(astray, &read));
    EXPECT_TRUE(read.tablesDamaged);
    EXPECT_FALSE(read.sectionsCut);
    EXPECT_TRUE(read.imports.empty());
}

// Thousands of descriptors with long name lists: the reader's work stays
// bounded, whatever the file asks for.
TEST(PeImage, HostileTablesStayBounded)
{
    Pe pe;
    // Asks for 600,000 names, 600 in each of 1000 modules.
    pe.imports.assign(1000, {"x.dll", std::vector<std::string>(600, "F")});
    PeImage read;
    ASSERT_EQ(PeHeader::kImage, Read(pe.Build(), &read));
    EXPECT_TRUE(read.tablesDamaged);
    size_t names = 0;
    // Counts over all modules: the limit holds for the whole image, not for each list.
    for (const auto& import : read.imports)
        names += import.functions.size();
    EXPECT_LT(names, image::kPeMaxEntries);
}

TEST(ElfHeader, ClassMachineAndKind)
{
    std::string shared(64, '\0');
    // The literal is in two parts because \x7f would otherwise take the E as one more hex digit.
    memcpy(&shared[0], "\x7f" "ELF", 4);
    // Byte 4 is the class (2 for 64-bit), byte 5 the byte order (1 for little-endian), byte 16 the
    // type (3 for a shared object) and byte 18 the machine (62 for x64).
    shared[4] = 2;
    shared[5] = 1;
    shared[16] = 3;
    shared[18] = 62;
    std::string executable = shared;
    executable[16] = 2;
    std::string classless = shared;
    classless[4] = 7;
    // A 32-bit ELF header is 52 bytes long, against 64 for the other class.
    std::string thirtyTwo = shared.substr(0, 52);
    thirtyTwo[4] = 1;
    thirtyTwo[18] = 3;
    // The row cut to 20 bytes still expects 64 bits, as the class byte was there to read, but no
    // machine, though the cut falls just behind that field.
    const struct {
        const char* what;
        std::string bytes;
        ElfHeader header;
        int bits;
        Machine machine;
    } cases[] = {
        {"64-bit x64 shared object", shared, ElfHeader::kSharedObject, 64, Machine::kX64},
        {"32-bit x86 shared object", thirtyTwo, ElfHeader::kSharedObject, 32, Machine::kX86},
        {"executable", executable, ElfHeader::kNotShared, 64, Machine::kX64},
        {"unknown class", classless, ElfHeader::kDamaged, 0, Machine::kUnknown},
        {"cut short", shared.substr(0, 20), ElfHeader::kDamaged, 64, Machine::kUnknown},
        {"a PE image", "MZ\x90", ElfHeader::kNoImage, 0, Machine::kUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        image::ElfInfo info;
        EXPECT_EQ(c.header, image::ReadElfHeader((const uint8_t*)c.bytes.data(), c.bytes.size(), &info));
        EXPECT_EQ(c.bits, info.bits);
        EXPECT_EQ(c.machine, info.machine);
    }
}

}  // namespace
