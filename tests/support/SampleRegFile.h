/*
 * One registry editor file that the reader's tests and tavrin-store's
 * read, so that both hold the same file against what they expect of it.
 */
#ifndef TAVRIN_TESTS_SUPPORT_SAMPLEREGFILE_H
#define TAVRIN_TESTS_SUPPORT_SAMPLEREGFILE_H

#include <string>

namespace testsupport {

// The header and the blank line after it.
extern const char kRegFileHeader5[];

// An export in the forms a user may bring: the editor's version 5 (its
// strings in hex as UTF-16LE) or the older 8-bit REGEDIT4, with LF line
// ends. A comment, a root key by its short name and one in lower case, a
// key with doubled and trailing backslashes, escapes in a string, every
// data form, hex data over continuation lines and a value name spaced
// from its '='. What it holds, in order:
//
//   HKEY_CLASSES_ROOT\hal.Control         @ = Hal "Control" C:\dir
//   HKEY_CLASSES_ROOT\hal.Control\CLSID   @ = {6A2F1C3E-...}
//   HKEY_LOCAL_MACHINE\SOFTWARE\Tavrin    Count, Blob, Path, List, Big,
//                                         Name, Spaced
//
// Lines added after it go on in the last key.
std::string SampleRegFile(bool version5);

}  // namespace testsupport

#endif  // TAVRIN_TESTS_SUPPORT_SAMPLEREGFILE_H
