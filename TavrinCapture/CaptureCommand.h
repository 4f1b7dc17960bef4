/*
 * TavrinCapture/: tavrin-capture (see Capture.h).
 *
 * The command line: tavrin-capture [options] server.dll.
 */
#ifndef TAVRIN_CAPTURE_CAPTURECOMMAND_H
#define TAVRIN_CAPTURE_CAPTURECOMMAND_H

namespace capture {

// Exit code for an output that could not be written, beside the tool's.
const int kExitOutputFailed = 6;

[[noreturn]] void CaptureMain(int argc, char** argv);

}  // namespace capture

#endif /* TAVRIN_CAPTURE_CAPTURECOMMAND_H */
