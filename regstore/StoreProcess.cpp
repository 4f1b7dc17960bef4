/*
 * The settings the store makes for the whole process, once.
 */
#include "SqliteStore.h"

#include <sqlite3.h>

#include <signal.h>

namespace regdb {

namespace {

bool SetUpOnce()
{
    // Nothing here reads SQLite's memory statistics, and keeping them
    // takes a lock around every allocation: measured, 7 to 9 in 100 of the
    // instructions of an import or an export of a million ProgIDs. Only
    // possible before SQLite's first use in the process; later it changes
    // nothing.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // A write past the file size limit then fails as a full disk does,
    // with the change rolled back, where the signal would end the process
    // in the middle of it.
    signal(SIGXFSZ, SIG_IGN);
    return true;
}

}  // namespace

void SetUpProcess()
{
    static const bool kDone = SetUpOnce();
    (void)kDone;
}

}  // namespace regdb
