/*
 * One row per machine: its name in words, its bitness, and the codes the
 * two header formats give it.
 */
#include "lib/image/Machine.h"

namespace image {

namespace {

struct MachineRow {
    Machine machine;
    const char* name;
    int bits;
    uint16_t pe;   // IMAGE_FILE_MACHINE_*
    uint16_t elf;  // EM_*
};

// Lookups take the first matching row, so each machine and each code must appear once. A new
// machine also needs a branch in ThisMachine.
const MachineRow kMachines[] = {
    {Machine::kX86, "x86", 32, 0x014c, 3},
    {Machine::kX64, "x64", 64, 0x8664, 62},
    {Machine::kArm, "ARM", 32, 0x01c4, 40},
    {Machine::kArm64, "ARM64", 64, 0xaa64, 183},
};

// Null for kUnknown, which has no row; both callers test for it.
const MachineRow* RowOf(Machine machine)
{
    for (const MachineRow& row : kMachines) {
        if (row.machine == machine)
            return &row;
    }
    return nullptr;
}

}  // namespace

const char* MachineName(Machine machine)
{
    const MachineRow* row = RowOf(machine);
    return row ? row->name : "an unknown machine";
}

int MachineBits(Machine machine)
{
    const MachineRow* row = RowOf(machine);
    // 0 matches neither 32 nor 64, so an unknown machine never passes for one of a known bitness.
    return row ? row->bits : 0;
}

Machine MachineOfPe(uint16_t field)
{
    for (const MachineRow& row : kMachines) {
        if (row.pe == field)
            return row.machine;
    }
    return Machine::kUnknown;
}

Machine MachineOfElf(uint16_t field)
{
    for (const MachineRow& row : kMachines) {
        if (row.elf == field)
            return row.machine;
    }
    return Machine::kUnknown;
}

// Decided when compiling, so it names the build's target and not the processor: a 32-bit x86 build
// running on an x64 system still answers kX86.
Machine ThisMachine()
{
#if defined(__x86_64__) || defined(_M_X64)
    return Machine::kX64;
#elif defined(__i386__) || defined(_M_IX86)
    return Machine::kX86;
#elif defined(__aarch64__) || defined(_M_ARM64)
    return Machine::kArm64;
#elif defined(__arm__) || defined(_M_ARM)
    return Machine::kArm;
#else
    return Machine::kUnknown;
#endif
}

// Also fixed by the target: PE on Windows, otherwise not.
bool ModulesArePe()
{
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

}  // namespace image
