/*
 * Hands the command line to TavrinMain, which never returns here.
 */
#include "Tavrin/Tavrin.h"

int main(int argc, char** argv)
{
    TavrinMain(argc, argv);
}
