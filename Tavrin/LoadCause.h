/*
 * Why a server did not load, or has no entry point of the name asked for,
 * in words: the lines that follow the failure's own message on standard
 * error. Each kind of cause has its one wording here. Finding the cause
 * reads files as data and asks the loaded module for names; it never
 * loads or runs anything.
 *
 * The lines carry neither the program's name nor a line end, so that
 * every command that loads servers can put its own name before them.
 */
#ifndef TAVRIN_LOADCAUSE_H
#define TAVRIN_LOADCAUSE_H

#include "Platform.h"

#include <string>
#include <vector>

// The load of the file at path failed with code (GetLastError's);
// loaderText is the loader's own words for it (PlatformLoadErrorText),
// or empty.
std::vector<std::string> LoadFailureCauses(const char* path, DWORD code, const char* loaderText);

// The module at path, loaded as module, does not export entryPoint: what
// it exports instead that looks like it, or which of the server entry
// points it has.
std::vector<std::string> MissingEntryCauses(HMODULE module, const char* path, const char* entryPoint);

#endif  // TAVRIN_LOADCAUSE_H
