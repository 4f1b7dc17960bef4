/*
 * regstore/: the registry store of the Linux build, one SQLite database,
 * with its cursors and tree walk, the rules for the store's file and its
 * side files. It may include the platform header (for the Win32 types and
 * statuses), lib/regkeys/, lib/text/ and SQLite, nothing else of the
 * project; SqliteStore.h is its public header, the rest its own.
 *
 * The store's file, as the database's files share it: directory names of
 * a path and the directories a new store is made in (StoreFile.cpp).
 */
#ifndef TAVRIN_REGSTORE_STOREFILE_H
#define TAVRIN_REGSTORE_STOREFILE_H

#include <string>

namespace regdb __attribute__((visibility("hidden"))) {

// The directory of path: "." for a bare name, "/" for one at the root.
std::string DirName(const std::string& path);

// Makes dir and every directory above it that is missing; non-zero when
// dir is a directory after that.
int MakeDirectories(const std::string& dir);

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_STOREFILE_H */
