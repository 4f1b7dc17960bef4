/*
 * The files SQLite keeps beside a store: its rollback journal, and the
 * write-ahead log with its shared-memory index. Whatever is found at one
 * of those names is played back or trusted by SQLite, so each must be a
 * regular file, not a link, with one name only, owned by the store's
 * owner and writable by no one else (TrustedSideFile). Anything else (a
 * journal or log of another user's, one that others may write, a FIFO
 * that would hold every open, a directory, a link) is refused.
 *
 * A look by name is sound only because no one but the owner and root may
 * add, rename or remove names in the store's directory (the directory
 * rule of StoreFile.h). Beyond it the guards judge the file that SQLite
 * will use:
 *   - CheckSideFiles, by name, before a connection is made;
 *   - a VFS that wraps the system's: by name whenever SQLite asks for a
 *     journal or a log, and it tells SQLite that a store in WAL mode has
 *     no journal, so that none is ever played back into it;
 *   - the system's open as SQLite's unix VFS calls it, for the side files
 *     of the stores opened through that VFS: the descriptor is fstat-ed
 *     before SQLite sees it (the index too, which SQLite opens itself and
 *     would make the store's owner's), and a file is made only by the
 *     store's owner or root, never taken over when it is already there.
 * The VFS also keeps SQLite's own waits (the retries of a read of the
 * log) within the one bound on waiting (StoreWait.h).
 */
#ifndef TAVRIN_REGSTORE_SIDEFILES_H
#define TAVRIN_REGSTORE_SIDEFILES_H

#include "lib/base/Visibility.h"

#include <sys/stat.h>

#include <string>

namespace regdb TAVRIN_HIDDEN {

// The kind of a file that is not a regular one, in words ("a FIFO").
const char* FileKindWords(unsigned mode);

// Empty when st, the side file at side, is fit to use beside a store of
// owner; otherwise why not, in words that follow "path: " in a message.
std::string TrustedSideFile(const std::string& side, const struct stat& st, unsigned owner);

// The owner of the store at dbPath: the file's, or this process's
// effective user while there is no file.
unsigned StoreOwner(const std::string& dbPath);

// Empty when every side file of the store at dbPath is absent or fit to
// use; otherwise why not, in words that follow "path: " in a message.
std::string CheckSideFiles(const std::string& dbPath);

// The name of the guarding VFS, registered on first use (not as the default).
const char* GuardedVfsName();

// Why the guarding VFS last refused a file, and forgets it; empty if it
// refused none since the last call.
std::string TakeSideFileRefusal();

// The side file that SQLite last failed to open or make, with why, and
// forgets it; empty if none failed since the last call. For a message of
// a failure that SQLite only calls "unable to open database file".
std::string TakeSideFileFailure();

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_SIDEFILES_H */
