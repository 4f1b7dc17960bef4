/*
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
#ifndef TAVRIN_POSIX_SIDEFILES_H
#define TAVRIN_POSIX_SIDEFILES_H

#include <string>

namespace regdb __attribute__((visibility("hidden"))) {

// The suffixes of the side files, in the order they are checked.
extern const char* const kSideFileSuffixes[3];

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

#endif /* TAVRIN_POSIX_SIDEFILES_H */
