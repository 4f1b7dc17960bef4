/*
 * The PE format's headers and tables as offsets into the file. Every
 * address in the image is a relative virtual address (RVA) that the
 * section table maps to a file offset; an address that no section holds,
 * or a read that runs past the file's end, ends that table's reading.
 */
#include "lib/image/PeImage.h"

#include <string.h>

namespace image {

namespace {

// The headers, as the format lays them out.
constexpr size_t kDosHeaderSize = 64;
constexpr size_t kPeOffsetAt = 0x3c;    // e_lfanew
constexpr size_t kFileHeaderSize = 20;  // after the 4-byte signature
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kMaxSections = 96;  // the most the Windows loader takes
constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;

// Optional header fields, from its start, per format.
struct OptionalLayout {
    size_t imageBase;
    size_t imageBaseSize;
    size_t sizeOfHeaders;
    size_t directoryCount;
    size_t directories;
    size_t thunkSize;  // one entry of an import name table
};
constexpr OptionalLayout kPe32 = {28, 4, 60, 92, 96, 4};
constexpr OptionalLayout kPe32Plus = {24, 8, 60, 108, 112, 8};

// Data directory indexes.
constexpr size_t kExportDirectory = 0;
constexpr size_t kImportDirectory = 1;
constexpr size_t kDelayImportDirectory = 13;

constexpr size_t kImportDescriptorSize = 20;
constexpr size_t kDelayDescriptorSize = 32;
constexpr uint32_t kDelayRvaBased = 1;  // its addresses are RVAs, not virtual addresses

// What a hostile file may make the reader do: entries read and name
// bytes kept, over every table together.
struct Budget {
    size_t entries = kPeMaxEntries;
    size_t nameBytes = kPeMaxNameBytes;

    bool Take(size_t bytes)
    {
        if (entries == 0 || nameBytes < bytes)
            return false;
        --entries;
        nameBytes -= bytes;
        return true;
    }
};

struct Section {
    uint32_t address;
    uint32_t rawOffset;
    uint32_t rawSize;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Has(size_t offset, size_t count) const { return offset <= size_ && count <= size_ - offset; }

    bool U16(size_t offset, uint16_t* value) const { return Little(offset, 2, value); }
    bool U32(size_t offset, uint32_t* value) const { return Little(offset, 4, value); }
    bool U64(size_t offset, uint64_t* value) const { return Little(offset, 8, value); }

    // A NUL-terminated name at offset, of at most kPeMaxNameLength bytes.
    bool Name(size_t offset, std::string* name) const
    {
        if (offset >= size_)
            return false;
        size_t limit = size_ - offset < kPeMaxNameLength + 1 ? size_ - offset : kPeMaxNameLength + 1;
        const void* end = memchr(data_ + offset, '\0', limit);
        if (!end)
            return false;
        name->assign((const char*)data_ + offset, (const char*)end);
        return true;
    }

private:
    template <class T>
    bool Little(size_t offset, size_t count, T* value) const
    {
        if (!Has(offset, count))
            return false;
        T v = 0;
        for (size_t i = count; i-- > 0;)
            v = (T)((v << 8) | data_[offset + i]);
        *value = v;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
};

class Image {
public:
    Image(const Reader& reader, const OptionalLayout& layout, uint32_t headersSize, uint64_t imageBase)
        : reader_(reader), layout_(layout), headersSize_(headersSize), imageBase_(imageBase)
    {
    }

    std::vector<Section> sections;

    // The file offset of rva; false when no section holds it.
    bool Offset(uint64_t rva, size_t* offset) const
    {
        if (rva < headersSize_) {
            *offset = (size_t)rva;
            return true;
        }
        for (const Section& s : sections) {
            // Past its raw data a section is zero-filled memory: no file bytes.
            if (rva >= s.address && rva - s.address < s.rawSize) {
                *offset = (size_t)(s.rawOffset + (rva - s.address));
                return true;
            }
        }
        return false;
    }

    bool U32At(uint64_t rva, uint32_t* value) const
    {
        size_t offset;
        return Offset(rva, &offset) && reader_.U32(offset, value);
    }

    bool NameAt(uint64_t rva, std::string* name, Budget* budget) const
    {
        size_t offset;
        return rva != 0 && Offset(rva, &offset) && reader_.Name(offset, name) && budget->Take(name->size());
    }

    // An address of a delay-import descriptor: an RVA, or in the oldest
    // form a virtual address with the image base in it.
    uint64_t Rva(uint64_t address, bool rvaBased) const
    {
        return rvaBased || address < imageBase_ ? address : address - imageBase_;
    }

    // Reads the name table at rva (entries of thunkSize bytes up to a zero
    // one) into functions; false when it is cut short.
    bool Functions(uint64_t rva, std::vector<std::string>* functions, Budget* budget) const
    {
        const uint64_t ordinalFlag = (uint64_t)1 << (layout_.thunkSize * 8 - 1);
        for (uint64_t at = rva;; at += layout_.thunkSize) {
            size_t offset;
            uint64_t entry = 0;
            if (!Offset(at, &offset))
                return false;
            if (layout_.thunkSize == 4) {
                uint32_t e32;
                if (!reader_.U32(offset, &e32))
                    return false;
                entry = e32;
            } else if (!reader_.U64(offset, &entry)) {
                return false;
            }
            if (entry == 0)
                return true;
            if (!budget->Take(0))
                return false;
            if (entry & ordinalFlag)
                continue;
            std::string name;
            if (!NameAt((entry & 0x7fffffffu) + 2, &name, budget))  // after the 2-byte hint
                return false;
            functions->push_back(name);
        }
    }

private:
    const Reader& reader_;
    const OptionalLayout& layout_;
    uint32_t headersSize_;
    uint64_t imageBase_;
};

struct Directory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// The import table: descriptors up to an empty one.
bool ReadImports(const Image& image, const Directory& dir, PeImage* out, Budget* budget)
{
    for (uint64_t at = dir.rva;; at += kImportDescriptorSize) {
        uint32_t names = 0, moduleName = 0, addresses = 0;
        if (!image.U32At(at, &names) || !image.U32At(at + 12, &moduleName) || !image.U32At(at + 16, &addresses))
            return false;
        if (moduleName == 0 && addresses == 0)
            return true;
        if (out->imports.size() >= kPeMaxModules)
            return false;
        PeImport import;
        if (!image.NameAt(moduleName, &import.module, budget))
            return false;
        bool whole = image.Functions(names ? names : addresses, &import.functions, budget);
        out->imports.push_back(import);
        if (!whole)
            return false;
    }
}

// The delay-import table: descriptors up to one without a name.
bool ReadDelayImports(const Image& image, const Directory& dir, PeImage* out, Budget* budget)
{
    for (uint64_t at = dir.rva;; at += kDelayDescriptorSize) {
        uint32_t attributes = 0, moduleName = 0, names = 0;
        if (!image.U32At(at, &attributes) || !image.U32At(at + 4, &moduleName) || !image.U32At(at + 16, &names))
            return false;
        if (moduleName == 0)
            return true;
        if (out->imports.size() >= kPeMaxModules)
            return false;
        const bool rvaBased = (attributes & kDelayRvaBased) != 0;
        PeImport import;
        import.delayed = true;
        if (!image.NameAt(image.Rva(moduleName, rvaBased), &import.module, budget))
            return false;
        bool whole = names == 0 || image.Functions(image.Rva(names, rvaBased), &import.functions, budget);
        out->imports.push_back(import);
        if (!whole)
            return false;
    }
}

bool ReadExports(const Image& image, const Directory& dir, PeImage* out, Budget* budget)
{
    uint32_t count = 0, names = 0;
    if (!image.U32At((uint64_t)dir.rva + 24, &count) || !image.U32At((uint64_t)dir.rva + 32, &names))
        return false;
    out->hasExportTable = true;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t nameRva = 0;
        std::string name;
        if (!image.U32At((uint64_t)names + 4u * i, &nameRva) || !image.NameAt(nameRva, &name, budget))
            return false;
        out->exports.push_back(name);
    }
    return true;
}

}  // namespace

PeHeader ReadPeImage(const uint8_t* data, size_t size, PeImage* out)
{
    *out = PeImage();
    const Reader reader(data, size);
    if (size < 2 || data[0] != 'M' || data[1] != 'Z')
        return PeHeader::kNoImage;
    uint32_t pe = 0;
    if (size < kDosHeaderSize || !reader.U32(kPeOffsetAt, &pe))
        return PeHeader::kDamaged;
    if (!reader.Has(pe, 4 + kFileHeaderSize) || memcmp(data + pe, "PE\0\0", 4) != 0)
        return PeHeader::kDamaged;
    const size_t fileHeader = (size_t)pe + 4;
    uint16_t machine = 0, sectionCount = 0, optionalSize = 0, magic = 0;
    reader.U16(fileHeader, &machine);
    reader.U16(fileHeader + 2, &sectionCount);
    reader.U16(fileHeader + 16, &optionalSize);
    const size_t optional = fileHeader + kFileHeaderSize;
    if (!reader.U16(optional, &magic) || (magic != kMagicPe32 && magic != kMagicPe32Plus))
        return PeHeader::kDamaged;
    const OptionalLayout& layout = magic == kMagicPe32 ? kPe32 : kPe32Plus;
    uint32_t headersSize = 0, directoryCount = 0;
    uint64_t imageBase = 0;
    if (optionalSize < layout.directories || !reader.Has(optional, optionalSize) ||
        !reader.U32(optional + layout.sizeOfHeaders, &headersSize) ||
        !reader.U32(optional + layout.directoryCount, &directoryCount))
        return PeHeader::kDamaged;
    if (layout.imageBaseSize == 4) {
        uint32_t base32 = 0;
        reader.U32(optional + layout.imageBase, &base32);
        imageBase = base32;
    } else {
        reader.U64(optional + layout.imageBase, &imageBase);
    }
    const size_t sectionTable = optional + optionalSize;
    if (sectionCount > kMaxSections || !reader.Has(sectionTable, (size_t)sectionCount * kSectionHeaderSize))
        return PeHeader::kDamaged;

    out->machineField = machine;
    out->machine = MachineOfPe(machine);

    Image image(reader, layout, headersSize, imageBase);
    for (size_t i = 0; i < sectionCount; ++i) {
        const size_t at = sectionTable + i * kSectionHeaderSize;
        Section s;
        uint32_t virtualSize = 0;
        reader.U32(at + 8, &virtualSize);
        reader.U32(at + 12, &s.address);
        reader.U32(at + 16, &s.rawSize);
        reader.U32(at + 20, &s.rawOffset);
        if (s.rawOffset > size || s.rawSize > size - s.rawOffset)
            out->sectionsCut = true;
        if (virtualSize != 0 && virtualSize < s.rawSize)
            s.rawSize = virtualSize;  // the rest of its raw data is padding
        image.sections.push_back(s);
    }

    // Only the directories the header holds, and only those inside it.
    Directory directories[kDelayImportDirectory + 1];
    for (size_t i = 0; i <= kDelayImportDirectory && i < directoryCount; ++i) {
        const size_t at = optional + layout.directories + i * 8;
        if (at + 8 > optional + optionalSize)
            break;
        reader.U32(at, &directories[i].rva);
        reader.U32(at + 4, &directories[i].size);
    }

    Budget budget;
    bool whole = true;
    if (directories[kImportDirectory].rva != 0)
        whole = ReadImports(image, directories[kImportDirectory], out, &budget) && whole;
    if (directories[kDelayImportDirectory].rva != 0)
        whole = ReadDelayImports(image, directories[kDelayImportDirectory], out, &budget) && whole;
    if (directories[kExportDirectory].rva != 0)
        whole = ReadExports(image, directories[kExportDirectory], out, &budget) && whole;
    out->tablesDamaged = !whole;
    return PeHeader::kImage;
}

}  // namespace image
