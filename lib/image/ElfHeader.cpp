/*
 * e_ident, then e_type and e_machine, which lie at the same offsets in
 * both classes.
 */
#include "lib/image/ElfHeader.h"

#include <string.h>

namespace image {

namespace {

constexpr size_t kIdentSize = 16;
constexpr size_t kClassAt = 4;
constexpr size_t kDataAt = 5;
constexpr size_t kTypeAt = 16;
constexpr size_t kMachineAt = 18;
// The 64-bit header is 12 bytes longer because three address-sized fields grow from 4 to 8 bytes.
constexpr size_t kHeaderSize32 = 52;
constexpr size_t kHeaderSize64 = 64;
constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kLittleEndian = 1;
constexpr uint8_t kBigEndian = 2;
constexpr uint16_t kTypeShared = 3;  // ET_DYN

// Joins single bytes, so neither alignment nor the host's byte order matters: 03 00 gives 3 when
// little, 0x0300 otherwise.
uint16_t U16(const uint8_t* at, bool little)
{
    return little ? (uint16_t)(at[0] | at[1] << 8) : (uint16_t)(at[0] << 8 | at[1]);
}

}  // namespace

ElfHeader ReadElfHeader(const uint8_t* data, size_t size, ElfInfo* out)
{
    *out = ElfInfo();
    // The literal is split because "\x7fE" would read E as a further hex digit.
    if (size < 4 || memcmp(data, "\x7f" "ELF", 4) != 0)
        return ElfHeader::kNoImage;
    if (size < kIdentSize)
        return ElfHeader::kDamaged;
    const uint8_t elfClass = data[kClassAt];
    const uint8_t order = data[kDataAt];
    if ((elfClass != kClass32 && elfClass != kClass64) || (order != kLittleEndian && order != kBigEndian))
        return ElfHeader::kDamaged;
    // Set before the length check, so a header cut short after its identification still reports
    // its bitness, with the machine left unknown.
    out->bits = elfClass == kClass32 ? 32 : 64;
    if (size < (elfClass == kClass32 ? kHeaderSize32 : kHeaderSize64))
        return ElfHeader::kDamaged;
    const bool little = order == kLittleEndian;
    out->machine = MachineOfElf(U16(data + kMachineAt, little));
    // The machine is filled in for kNotShared too.
    return U16(data + kTypeAt, little) == kTypeShared ? ElfHeader::kSharedObject : ElfHeader::kNotShared;
}

}  // namespace image
