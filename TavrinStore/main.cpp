/*
 * TavrinStore/: tavrin-store, the store's command, and the import and
 * export it runs (a library that the fuzzers link too). It may include the
 * public headers of regstore/, regfile/ and lib/, and the platform header.
 */
#include "StoreCommand.h"

int main(int argc, char** argv)
{
    return storetool::RunStoreCommand(argc, argv);
}
