/*
 * regstore/: the registry store of the Linux build, one SQLite database,
 * with its cursors and tree walk, the rules for the store's file and its
 * side files. It may include the platform header (for the Win32 types and
 * statuses), lib/regkeys/, lib/text/ and SQLite, nothing else of the
 * project; SqliteStore.h is its public header, the rest its own.
 *
 * The files SQLite keeps beside a store: its rollback journal, and the
 * write-ahead log with its shared-memory index. Whatever is found at one
 * of those names is played back or trusted by SQLite, so each is looked
 * at before SQLite may open it: it must be a regular file, not a link,
 * with one name only, owned by the store's owner or by the user running.
 * Anything else (a journal planted by another user, a FIFO that would
 * hold every open, a directory, a link) is refused and never opened.
 *
 * Two guards: CheckSideFiles before a connection is made, and a VFS that
 * wraps the system's and refuses such a file whenever SQLite itself asks
 * for one later (a journal that appears once a connection stands).
 */
#ifndef TAVRIN_REGSTORE_SIDEFILES_H
#define TAVRIN_REGSTORE_SIDEFILES_H

#include <string>

namespace regdb __attribute__((visibility("hidden"))) {

// The kind of a file that is not a regular one, in words ("a FIFO").
const char* FileKindWords(unsigned mode);

// Empty when every side file of the store at dbPath is absent or fit to
// use; otherwise why not, in words that follow "path: " in a message.
std::string CheckSideFiles(const std::string& dbPath);

// The name of the guarding VFS, registered on first use (not as the default).
const char* GuardedVfsName();

// Why the guarding VFS last refused a file, and forgets it; empty if it
// refused none since the last call.
std::string TakeSideFileRefusal();

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_SIDEFILES_H */
