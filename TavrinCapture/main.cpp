/*
 * Hands the command line, unchanged, to CaptureMain in the capture namespace.
 */
#include "CaptureCommand.h"

int main(int argc, char** argv)
{
    capture::CaptureMain(argc, argv);
}
