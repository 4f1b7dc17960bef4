/*
 * The store's file, as the database's files share it: directory names of
 * a path, the directories a new store is made in, the rule that its
 * directories must keep to, and the look at the file before SQLite may
 * touch it (StoreFile.cpp).
 */
#ifndef TAVRIN_REGSTORE_STOREFILE_H
#define TAVRIN_REGSTORE_STOREFILE_H

#include "lib/base/Visibility.h"
#include "lib/base/WinApi.h"

#include <stdint.h>

#include <string>

namespace regdb TAVRIN_HIDDEN {

// The directory of path: "." for a bare name, "/" for one at the root.
std::string DirName(const std::string& path);

// Makes dir and every directory above it that is missing, each writable
// by its owner only (0755 at most, less as the umask asks); non-zero when
// dir is a directory after that.
int MakeDirectories(const std::string& dir);

// The rule for the directories of the store at path, as for a file that
// a daemon running as root trusts: the store's own directory may be
// written by no one but the store's owner and root (a sticky one is no
// exception, as anyone may add names there, a side file among them), and
// every directory above it up to / belongs to root or the store's owner
// and may be written by no one else unless it is sticky (as /tmp, where
// nobody else may rename or remove the owner's entry). Judged along the
// path as given and along the path its links lead to. Empty when the
// rule holds (a directory not made yet is made to keep it); otherwise
// the refusal, which names the directory and what to do, in words that
// follow "path: " in a message.
std::string UntrustedDirectory(const std::string& path);

// Makes the store's file at path, empty, readable and writable by its
// owner only: SQLite gives its side files the file's mode. 0 or errno.
int MakeStoreFile(const std::string& path);

// Looks at the file at path as the store's, before SQLite may: what the
// file is (the kinds StoreFile.cpp opens with), its directories' rule,
// and its side files.
// ERROR_SUCCESS with *exists false for no file, true for an empty store or
// one SQLite may open; otherwise the status, with *reason saying why in
// words that follow "path: " in a message.
LONG ProbeStoreFile(const std::string& path, bool* exists, std::string* reason);

// Modification time of the file at path in ns since 1970, 0 if none.
int64_t FileModifiedTimeNs(const std::string& path);

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_STOREFILE_H */
