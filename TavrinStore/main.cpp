/*
 * Prepares the process for the store, then returns the command's exit code.
 */
#include "StoreCommand.h"

#include "regstore/SqliteStore.h"

int main(int argc, char** argv)
{
    regdb::SetUpProcess();
    return storetool::RunStoreCommand(argc, argv);
}
