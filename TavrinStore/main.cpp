#include "StoreCommand.h"

int main(int argc, char** argv)
{
    return storetool::RunStoreCommand(argc, argv);
}
