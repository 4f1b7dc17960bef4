/*
 * Bringing a registry editor file into the store, and writing the store
 * (or one branch of it) out as one. Both work on an open Database; the
 * command line and the messages are StoreCommand's.
 */
#ifndef TAVRIN_STORE_STORETRANSFER_H
#define TAVRIN_STORE_STORETRANSFER_H

#include "regfile/RegFile.h"
#include "regstore/SqliteStore.h"

#include <functional>
#include <string>
#include <string_view>

namespace storetool {

const LONG kErrorBadFile = 13;       // ERROR_INVALID_DATA
const LONG kErrorOutputFailed = 29;  // ERROR_WRITE_FAULT
const LONG kErrorUnreadable = 30;    // ERROR_READ_FAULT

// Applies the file's bytes to db in one transaction: either all of it is
// kept or, when a line does not parse or the store refuses a change,
// nothing. Returns ERROR_SUCCESS; kErrorBadFile with *error telling the
// line and reason for a file that does not parse; any other status is the
// store's, *error telling the line (0 for none) and what was being done,
// in SQLite's words too.
// passed, when given, hears now and then how many of the first bytes the
// reader is done with (see regfile::Sink::Passed).
LONG ImportBytes(regdb::Database& db, std::string_view bytes, regfile::ReadError* error,
                 const std::function<void(size_t)>& passed = nullptr);
// The same from a source read a piece at a time; kErrorUnreadable when the
// source failed, *error telling why.
LONG Import(regdb::Database& db, regfile::Source& source, regfile::ReadError* error,
            const std::function<void(size_t)>& passed = nullptr);

// A key named as the editor names it on its command line: a root key's
// long or short name, then key names separated by "\".
struct BranchName {
    std::string rootName;   // the root key's long name ("HKEY_CLASSES_ROOT" for "HKCR")
    regfile::KeyPath path;  // stored names from the store's top, views into the text given
};

// False when text does not begin with a root key's name.
bool ParseBranch(std::string_view text, BranchName* branch);

// Writes the whole store, or the branch when one is given, through writer,
// in one read transaction. The whole store gives each stored root key's
// section when it holds values and every key below it; a branch gives its
// own section first, named from the root name given. ERROR_FILE_NOT_FOUND
// when the branch does not exist; kErrorOutputFailed when the writer's
// output failed; any other status is the store's.
// kAlongside writes on a thread of its own while the store is read
// (WriterThread.h), the same bytes with the same outcome; where no thread
// can be had, it writes in turn.
enum class Writing { kInTurn, kAlongside };
LONG Export(regdb::Database& db, const BranchName* branch, regfile::Writer& writer,
            Writing writing = Writing::kInTurn);


}  // namespace storetool

#endif /* TAVRIN_STORE_STORETRANSFER_H */
