/*
 * The header of a store's log index, the WAL-index header of SQLite's
 * documented format of the -shm file ("WAL-mode File Format", walformat):
 * its first 96 bytes are two copies of one 48-byte header (iVersion, an
 * unused word, iChange, isInit, bigEndCksum, szPage, mxFrame, nPage,
 * aFrameCksum, aSalt, aCksum), which a writer updates second copy first,
 * so that two equal copies are a whole one. A commit raises iChange and
 * mxFrame, and a log begun anew changes aSalt, so a header equal to the
 * one a read began under tells that no other connection committed since.
 *
 * Read through a mapping, so that a look costs no system call: while a
 * connection to the store is open SQLite neither removes the index nor
 * cuts it below its first page, as the connection holds its shared lock.
 * PRAGMA data_version tells a commit only to a read begun after it, so a
 * look by it ends the held read and begins another, two locks each:
 * measured, a lookup by file name through 100 000 CLSIDs (a look per
 * call, some 200 000 calls) took three and a half times as long that way.
 */
#ifndef TAVRIN_REGSTORE_STORELOGINDEX_H
#define TAVRIN_REGSTORE_STORELOGINDEX_H

#include "lib/base/Visibility.h"

#include <stddef.h>

#include <string>

namespace regdb TAVRIN_HIDDEN {

// The size of one copy of the header.
const size_t kIndexHeaderSize = 48;

// The first bytes of the log index of the store at path (its -shm),
// mapped once per file for the life of the process, and only when the
// file is fit to trust beside the store (TrustedSideFile). Null when
// there is none to map.
const volatile unsigned char* MapLogIndex(const std::string& store);

// Copies the header from index into header (kIndexHeaderSize bytes);
// false when it is not set up yet (isInit), or a writer is changing it.
bool ReadIndexHeader(const volatile unsigned char* index, unsigned char* header);

}  // namespace regdb

#endif /* TAVRIN_REGSTORE_STORELOGINDEX_H */
