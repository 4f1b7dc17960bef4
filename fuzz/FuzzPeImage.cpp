/*
 * The PE image reader, and the dependency walk over what it reads, on
 * bytes from anywhere: neither may read outside the input, loop without
 * end or keep more than their limits allow. The walk's every dependency,
 * in either of two directories, is the input itself again, so that a
 * module that needs itself, or a name read twice, is walked as a cycle.
 * The ELF header reader gets the same bytes.
 */
#include "Tavrin/DependencyWalk.h"
#include "lib/image/ElfHeader.h"
#include "lib/image/PeImage.h"

#include "FuzzSupport.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

void CheckImage(const uint8_t* data, size_t size, image::PeHeader header, const image::PeImage& pe)
{
    const bool mz = size >= 2 && data[0] == 'M' && data[1] == 'Z';
    Require(mz == (header != image::PeHeader::kNoImage), "only a file that begins with MZ is read as an image");
    if (header != image::PeHeader::kImage) {
        Require(pe.imports.empty() && pe.exports.empty(), "no tables are read from headers that are none");
        return;
    }
    Require(pe.imports.size() <= image::kPeMaxModules, "the imported modules stay within their limit");
    size_t entries = 0, bytes = 0;
    for (const image::PeImport& import : pe.imports) {
        Require(import.module.size() <= image::kPeMaxNameLength, "a module name stays within its limit");
        Require(memchr(import.module.data(), '\0', import.module.size()) == nullptr, "a name ends at its NUL");
        bytes += import.module.size();
        for (const std::string& function : import.functions) {
            Require(function.size() <= image::kPeMaxNameLength, "a function name stays within its limit");
            bytes += function.size();
        }
        entries += import.functions.size();
    }
    for (const std::string& name : pe.exports)
        bytes += name.size();
    entries += pe.exports.size();
    Require(entries <= image::kPeMaxEntries, "the names read stay within the entry budget");
    Require(bytes <= image::kPeMaxNameBytes, "the names kept stay within the byte budget");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    image::PeImage pe;
    const image::PeHeader header = image::ReadPeImage(data, size, &pe);
    CheckImage(data, size, header, pe);

    image::ElfInfo elf;
    const image::ElfHeader elfHeader = image::ReadElfHeader(data, size, &elf);
    Require(elfHeader == image::ElfHeader::kNoImage || (size >= 4 && memcmp(data, "\x7f" "ELF", 4) == 0),
            "only a file that begins with the ELF magic is read as one");

    if (header != image::PeHeader::kImage)
        return 0;
    WalkFiles files;
    files.searchDirs = {"a", "b"};
    files.read = [data, size](const std::string& path, std::vector<uint8_t>* bytes) {
        // One directory holds nothing of some names, so that a search goes on.
        if (path.size() % 3 == 0 && path[0] == 'a')
            return false;
        bytes->assign(data, data + size);
        return true;
    };
    files.resident = [](const std::string& name) { return name.size() % 7 == 0; };
    const DependencyReport report = WalkDependencies("input.dll", pe, files);
    Require(report.load.chain.size() <= kWalkMaxDepth + 2, "a chain is no longer than the walk goes");
    Require((report.load.fault == DependencyFault::kNone) == report.load.chain.empty(),
            "a fault has its chain, and no fault has none");
    return 0;
}
