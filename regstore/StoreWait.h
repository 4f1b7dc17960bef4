/*
 * The one bound on waiting for other processes to let go of the store,
 * shared by the connection's busy handler and by SQLite's own retries in
 * the guarding VFS (SideFiles.h), and the count of the Win32 layer's
 * calls that it runs from (Database::NewCall).
 */
#ifndef TAVRIN_REGSTORE_STOREWAIT_H
#define TAVRIN_REGSTORE_STOREWAIT_H

#include "lib/base/Visibility.h"

#include <stdint.h>

namespace regdb TAVRIN_HIDDEN {

// Marks that a call of the Win32 layer begins.
void BeginCall();
// The layer's calls so far: a number that tells one call from the next.
uint64_t CurrentCall();

// What is left of the bound for this call: it runs from the call's first
// wait (or the process's, outside the layer's calls); 0 once spent.
int64_t WaitLeftMs();

// A monotonic clock in milliseconds.
int64_t NowMs();

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_STOREWAIT_H */
