/*
 * TavrinCapture/: tavrin-capture (see Capture.h).
 *
 * The part of the command that differs per platform, in files of the same
 * name per platform (platform/win32/, platform/posix/): the scratch
 * registry a server registers into, the loaded module's facts, and
 * standard output as a file of bytes.
 */
#ifndef TAVRIN_CAPTURE_SCRATCH_H
#define TAVRIN_CAPTURE_SCRATCH_H

#include "Capture.h"
#include "Tavrin/Tavrin.h"

#include <string>

namespace capture {

// Whether this platform's servers take a manifest and an installer
// source: Windows ones only.
extern const bool kServersTakeManifests;

// Calls entry, the export entryName of the server file filePath, with
// this process's registry pointed at a scratch registry of its own, reads
// what the call wrote into *captured, and removes the scratch registry:
// also when the call fails, and when the server crashes in it (the call
// goes through the tool's crash guard, which ends the process as the
// tool's own call would). Returns the call's result, or E_FAIL, said on
// standard error, when the scratch registry could not be made or read
// back.
HRESULT CaptureRegistration(ServerEntryPoint entry, const char* filePath, const char* entryName,
                            Captured* captured);

// The loaded server module's path, name, version and bitness.
ServerFile DescribeServer(HMODULE module);

// Standard output from here on takes bytes as they are: no line end is
// turned into another.
void StdoutAsBytes();

}  // namespace capture

#endif /* TAVRIN_CAPTURE_SCRATCH_H */
