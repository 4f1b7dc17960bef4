/*
 * tavrin-store: the command that brings registry editor files into the
 * Linux registry store, writes the store out as one, and checks it.
 */
#ifndef TAVRIN_STORE_STORECOMMAND_H
#define TAVRIN_STORE_STORECOMMAND_H

namespace storetool {

// Exit codes.
enum ExitCode {
    kExitOk = 0,
    kExitUsage = 1,  // an unknown command or option, a wrong number of arguments, a KEY with no root key
    kExitFile = 2,   // the file named cannot be read or written or does not parse; KEY does not exist
    kExitStore = 3,  // the store cannot be opened, changed or read, or its integrity check failed
};

// Runs the command line; every failure has said its one line on standard
// error by then.
int RunStoreCommand(int argc, char** argv);

}  // namespace storetool

#endif /* TAVRIN_STORE_STORECOMMAND_H */
