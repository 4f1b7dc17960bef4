/*
 * PE images made from bytes for the tests of the image reader and of the
 * dependency walk: the headers, one section, and in it the import,
 * delay-import and export tables asked for. Only what the reader reads is
 * filled in.
 */
#ifndef TAVRIN_TESTS_UNIT_PEBUILDER_H
#define TAVRIN_TESTS_UNIT_PEBUILDER_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace pebuilder {

// Turns a short description of a PE image into the bytes of a file. A test fills the fields of a
// Pe and calls Build, which leaves the Pe as it was, so one description can be built again or
// changed in between. Build works back to front: it first grows the section's content, noting
// where each table begins, and then writes the headers, whose directory entries and sizes are
// known only by then. Places in the section are kept as RVAs throughout; the file offset of one is
// the RVA less 0x1000 plus 0x200.
constexpr uint16_t kX86 = 0x014c;
constexpr uint16_t kX64 = 0x8664;
constexpr uint16_t kArm64 = 0xaa64;

// The layout the images have: the headers in the first 0x200 bytes, the
// one section at RVA 0x1000 from file offset 0x200.
constexpr uint32_t kPeOffset = 0x40;
constexpr uint32_t kHeadersSize = 0x200;
constexpr uint32_t kSectionRva = 0x1000;
constexpr size_t kImportDirectoryAt = 1;
constexpr size_t kDelayDirectoryAt = 13;

struct Import {
    std::string module;
    std::vector<std::string> functions;  // "#n" imports ordinal n
};

struct Pe {
    uint16_t machine = kX86;
    std::vector<Import> imports;
    std::vector<Import> delayed;
    std::vector<std::string> exports;

    // PE32+ for 64-bit machines, PE32 otherwise.
    bool Plus() const { return machine == kX64 || machine == kArm64; }
    // Where the optional header's data directories begin in the file.
    size_t DirectoriesAt() const { return kPeOffset + 24 + (Plus() ? 112 : 96); }

    std::string Build() const
    {
        std::string section;
        // RVA and size for each data directory, by index; a row left zero says that the image has
        // no such table.
        uint32_t dirs[16][2] = {};
        const size_t thunk = Plus() ? 8 : 4;

        auto rva = [&]() { return (uint32_t)(kSectionRva + section.size()); };
        // Gives back the RVA of the first byte added. Callers keep that and no pointer, since a
        // later append may move the string's buffer.
        auto put = [&](const void* bytes, size_t size) {
            uint32_t at = rva();
            section.append((const char*)bytes, size);
            return at;
        };
        auto putName = [&](const std::string& name) { return put(name.c_str(), name.size() + 1); };
        // Fills in a field of a table already placed: RVA 0x1014 is byte 20 of the section.
        auto set32 = [&](uint32_t at, uint32_t value) { memcpy(&section[at - kSectionRva], &value, 4); };
        // A name table: hint/name entries, then the thunks and a zero one.
        auto names = [&](const std::vector<std::string>& functions) {
            std::vector<uint64_t> entries;
            for (const std::string& f : functions) {
                if (f[0] == '#') {
                    // The top bit of a thunk marks an import by ordinal, so "#7" becomes
                    // 0x80000007 in PE32. Without digits after the '#', stoul throws.
                    entries.push_back((uint64_t)std::stoul(f.substr(1)) | (Plus() ? 1ull << 63 : 1ull << 31));
                    continue;
                }
                uint16_t hint = 0;
                uint32_t at = put(&hint, 2);
                putName(f);
                // The entry points at the two-byte hint, not at the name behind it.
                entries.push_back(at);
            }
            entries.push_back(0);
            uint32_t table = rva();
            // Copies the low 4 or 8 bytes of each entry, which relies on a little-endian host.
            for (uint64_t e : entries)
                put(&e, thunk);
            return table;
        };

        if (!imports.empty()) {
            // Descriptors must lie in a row and end with a zero one, so their room is taken before
            // any name is added: two modules take 60 bytes.
            std::string zeros((imports.size() + 1) * 20, '\0');
            uint32_t table = put(zeros.data(), zeros.size());
            dirs[kImportDirectoryAt][0] = table;
            dirs[kImportDirectoryAt][1] = (uint32_t)zeros.size();
            for (size_t i = 0; i < imports.size(); ++i) {
                uint32_t name = putName(imports[i].module);
                uint32_t list = names(imports[i].functions);
                set32(table + (uint32_t)i * 20, list);
                set32(table + (uint32_t)i * 20 + 12, name);
                // The lookup table and the address table are the same list here, as in a file no
                // loader has bound.
                set32(table + (uint32_t)i * 20 + 16, list);
            }
        }
        if (!delayed.empty()) {
            std::string zeros((delayed.size() + 1) * 32, '\0');
            uint32_t table = put(zeros.data(), zeros.size());
            dirs[kDelayDirectoryAt][0] = table;
            dirs[kDelayDirectoryAt][1] = (uint32_t)zeros.size();
            for (size_t i = 0; i < delayed.size(); ++i) {
                uint32_t name = putName(delayed[i].module);
                uint32_t list = names(delayed[i].functions);
                set32(table + (uint32_t)i * 32, 1);  // its addresses are RVAs
                set32(table + (uint32_t)i * 32 + 4, name);
                set32(table + (uint32_t)i * 32 + 16, list);
            }
        }
        if (!exports.empty()) {
            std::string zeros(40, '\0');
            uint32_t dir = put(zeros.data(), zeros.size());
            std::vector<uint32_t> nameRvas;
            for (const std::string& e : exports)
                nameRvas.push_back(putName(e));
            // The names go in first, so that this array of their RVAs is in one piece.
            uint32_t list = put(nameRvas.data(), nameRvas.size() * 4);
            set32(dir + 24, (uint32_t)exports.size());
            set32(dir + 32, list);
            dirs[0][0] = dir;
            dirs[0][1] = 40;
        }

        std::string image(kHeadersSize, '\0');
        auto at16 = [&](size_t at, uint16_t v) { memcpy(&image[at], &v, 2); };
        auto at32 = [&](size_t at, uint32_t v) { memcpy(&image[at], &v, 4); };
        image[0] = 'M';
        image[1] = 'Z';
        at32(0x3c, kPeOffset);
        memcpy(&image[kPeOffset], "PE\0\0", 4);
        const size_t file = kPeOffset + 4;
        const size_t optional = file + 20;
        // 224 bytes for PE32 and 240 for PE32+. With the section header the headers end at byte
        // 352 or 368, inside the 0x200 set aside.
        const uint16_t optionalSize = (uint16_t)((Plus() ? 112 : 96) + 16 * 8);
        at16(file, machine);
        at16(file + 2, 1);
        at16(file + 16, optionalSize);
        at16(optional, Plus() ? 0x20b : 0x10b);
        at32(optional + 60, kHeadersSize);
        at32(optional + (Plus() ? 108 : 92), 16);
        for (size_t i = 0; i < 16; ++i) {
            at32(DirectoriesAt() + i * 8, dirs[i][0]);
            at32(DirectoriesAt() + i * 8 + 4, dirs[i][1]);
        }
        const size_t header = optional + optionalSize;
        memcpy(&image[header], ".data", 5);
        // The size in memory and the size in the file are both the exact length, with no padding,
        // so any cut of the file cuts the section.
        at32(header + 8, (uint32_t)section.size());
        at32(header + 12, kSectionRva);
        at32(header + 16, (uint32_t)section.size());
        at32(header + 20, kHeadersSize);
        return image + section;
    }
};

}  // namespace pebuilder

#endif  // TAVRIN_TESTS_UNIT_PEBUILDER_H
