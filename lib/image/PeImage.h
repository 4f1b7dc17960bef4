/*
 * A PE image read as data: what a module needs (its import and
 * delay-import tables), what it offers (the names of its exports) and the
 * machine it was built for. Nothing of it is run or mapped; a table that
 * points outside the file, or ends before its end mark, is read as far as
 * it goes and marked damaged.
 */
#ifndef TAVRIN_IMAGE_PEIMAGE_H
#define TAVRIN_IMAGE_PEIMAGE_H

#include "lib/image/Machine.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace image TAVRIN_HIDDEN {

// What the headers are: a module, or why they are none.
enum class PeHeader {
    kImage,    // a PE image whose headers lie whole within the file
    kNoImage,  // no "MZ" at its start: not a module at all
    kDamaged,  // "MZ", but no PE signature, or headers cut short or out of place
};

// One module that the image imports from, with the functions it names.
struct PeImport {
    std::string module;                  // as the table spells it
    bool delayed = false;                // from the delay-import table: loaded at its first call
    std::vector<std::string> functions;  // imported by name; those by ordinal are not listed
};

struct PeImage {
    Machine machine = Machine::kUnknown;
    uint16_t machineField = 0;       // the header's own code, for a machine without a name
    std::vector<PeImport> imports;   // the import table's, then the delay-import table's, each in order
    std::vector<std::string> exports;  // exported names, in the table's order
    bool hasExportTable = false;
    bool tablesDamaged = false;  // some table pointed outside the file or was cut short
    bool sectionsCut = false;    // the file ends before the raw data of some section does
};

// Reads the image in the size bytes at data into *out (emptied first).
PeHeader ReadPeImage(const uint8_t* data, size_t size, PeImage* out);

// Limits that keep a hostile file's work and memory bounded.
constexpr size_t kPeMaxModules = 4096;         // import entries, both tables
constexpr size_t kPeMaxEntries = 1u << 18;     // table entries read, every table together
constexpr size_t kPeMaxNameBytes = 1u << 22;   // bytes of names kept, every table together
constexpr size_t kPeMaxNameLength = 4096;

}  // namespace image

#endif  // TAVRIN_IMAGE_PEIMAGE_H
