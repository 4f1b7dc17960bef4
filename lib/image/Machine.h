/*
 * lib/image/: module files read as data, never loaded: the PE image's
 * machine type, import, delay-import and export tables, and the ELF
 * header's class and machine. Every byte comes from an untrusted file, so
 * every read is checked against the bytes there are. Platform-neutral
 * plain C++ over bytes; it may include the standard library and
 * lib/text/ only.
 *
 * The machines a module can be built for, one name each in words, whichever
 * header format names them.
 */
#ifndef TAVRIN_IMAGE_MACHINE_H
#define TAVRIN_IMAGE_MACHINE_H

#include "lib/base/Visibility.h"

#include <stdint.h>

namespace image TAVRIN_HIDDEN {

enum class Machine { kUnknown, kX86, kX64, kArm, kArm64 };

// "x86", "x64", "ARM", "ARM64"; "an unknown machine" for kUnknown.
const char* MachineName(Machine machine);

// 32 or 64; 0 for kUnknown.
int MachineBits(Machine machine);

// The machine of a PE header's machine field, and of an ELF header's.
Machine MachineOfPe(uint16_t field);
Machine MachineOfElf(uint16_t field);

// The machine this code was compiled for.
Machine ThisMachine();

// Whether the modules of this build are PE images (Windows) rather than
// ELF shared objects.
bool ModulesArePe();

}  // namespace image

#endif  // TAVRIN_IMAGE_MACHINE_H
