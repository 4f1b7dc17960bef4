/*
 * The ELF header of a file read as data: whether it is a shared object the
 * loader of this build could take, and if not, why.
 */
#ifndef TAVRIN_IMAGE_ELFHEADER_H
#define TAVRIN_IMAGE_ELFHEADER_H

#include "lib/image/Machine.h"

#include <stddef.h>
#include <stdint.h>

namespace image TAVRIN_HIDDEN {

enum class ElfHeader {
    kSharedObject,  // a whole header of a shared object
    kNoImage,       // no ELF magic at its start
    kDamaged,       // the magic, but the header cut short or of no known class or byte order
    kNotShared,     // an executable or object file, no shared object
};

struct ElfInfo {
    int bits = 0;  // 32 or 64 by its class
    Machine machine = Machine::kUnknown;
};

ElfHeader ReadElfHeader(const uint8_t* data, size_t size, ElfInfo* out);

}  // namespace image

#endif  // TAVRIN_IMAGE_ELFHEADER_H
