/*
 * The registry a unit test of the registry functions works in, and what
 * tells one test process from another. The files of the same name in
 * posix/ and win32/ hold each platform's part; the build picks one.
 */
#ifndef TAVRIN_TEST_REGISTRY_H
#define TAVRIN_TEST_REGISTRY_H

namespace testplatform {

// Natively: a store file in a fresh directory, named through
// TAVRIN_REGISTRY until ReleaseScratchRegistry. On Windows: the system's
// own registry, as it is. False when the scratch store cannot be made.
bool UseScratchRegistry();

// Puts back what TAVRIN_REGISTRY was and removes the scratch store.
void ReleaseScratchRegistry();

// The calling process's id, for names no other test run uses at once.
long ProcessId();

} // namespace testplatform

#endif // TAVRIN_TEST_REGISTRY_H
