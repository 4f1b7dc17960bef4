/*
 * regfile/: the registry editor file format, its reader, its writer and
 * its text encodings. It may include lib/base/ (for the Win32 types),
 * lib/regkeys/ and lib/text/, never the store; RegFile.h and
 * RegText.h are its public headers.
 *
 * Files in the format that the Windows registry editor exports, read into
 * and written from the Linux registry store.
 *
 *   Windows Registry Editor Version 5.00        first line, or "REGEDIT4"
 *
 *   [HKEY_LOCAL_MACHINE\SOFTWARE\Classes\hal.Control]
 *   @="Hal Control"                             default value, REG_SZ
 *   "Name"="C:\\dir\\a \"b\""                   REG_SZ; escapes \\ \" (and \n \r)
 *   "Count"=dword:0000002a                      REG_DWORD
 *   "Blob"=hex:01,02,ff                         REG_BINARY
 *   "Path"=hex(2):25,00,41,00,00,00             REG_EXPAND_SZ
 *   "List"=hex(7):61,00,00,00,00,00             REG_MULTI_SZ
 *   "Big"=hex(b):01,00,00,00,00,00,00,00,\      any type N as hex(N); a
 *     00                                        trailing "\" continues the line
 *   "Gone"=-                                    deletes the value
 *   [-HKEY_CURRENT_USER\Software\Old]           deletes the key and its tree
 *
 * A file is UTF-8 (with or without a byte-order mark) or UTF-16LE with a
 * byte-order mark, as the Windows editor writes it. Lines end in LF or
 * CR LF; blank lines and lines starting with ";" are skipped. A section
 * may begin with a long or a short root name (HKLM, HKCR, ...); one under
 * HKEY_CLASSES_ROOT lands under HKEY_LOCAL_MACHINE\SOFTWARE\Classes. A
 * file of no bytes, or of blanks only, holds nothing.
 *
 * The store's 8-bit text is UTF-8 (see RegText.h): a UTF-16 file is
 * turned into it line by line, and in a version 5 file the data of
 * hex(1), hex(2) and hex(7) is UTF-16LE that becomes 8-bit text too.
 * REGEDIT4 files hold those types as 8-bit bytes already.
 *
 * Only the store's command and the tests include this header; every name is
 * hidden from the dynamic symbol table, so that a server module loaded by
 * the tool never binds one of its own names to these.
 */
#ifndef TAVRIN_REGFILE_REGFILE_H
#define TAVRIN_REGFILE_REGFILE_H

#include "lib/base/WinApi.h"
#include "lib/base/Visibility.h"
#include "lib/regkeys/KeyPath.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace regfile TAVRIN_HIDDEN {

// Longest key name, in bytes of 8-bit text, and deepest key, in levels
// below its stored root key, that a file may hold: what the store takes.
const size_t kMaxKeyNameLength = regdb::kMaxKeyNameLength;
const size_t kMaxKeyDepth = regdb::kMaxKeyDepth;

extern const char kHeader5[];  // "Windows Registry Editor Version 5.00"
extern const char kHeader4[];  // "REGEDIT4"

// Names of a key from the store's top: the stored root key's name first
// (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, ...), then each sub-key's.
using KeyPath = std::vector<std::string_view>;

// Where a file's contents go, in the order the file gives them. Every call
// returns false when the store could not take the change, with the reason
// left in Failure().
class Sink {
public:
    virtual ~Sink() = default;

    // Makes the key at path, and every key above it, when missing; it
    // becomes the key that the value calls below go to.
    virtual bool OpenKey(const KeyPath& path) = 0;
    // Removes the key at path with its whole tree; a missing key is no fault.
    virtual bool DeleteKeyTree(const KeyPath& path) = 0;
    // Sets a value of the open key; an empty name is its default value.
    virtual bool SetValue(std::string_view name, DWORD type, std::string_view data) = 0;
    // Removes a value of the open key; a missing value is no fault.
    virtual bool DeleteValue(std::string_view name) = 0;
    // The reader is done with the file's first bytesRead bytes: what it
    // gives later lies after them. Called at each section.
    virtual void Passed(size_t bytesRead) { (void)bytesRead; }

    virtual std::string Failure() const = 0;
};

// Longest line a file may hold, in its own bytes (a UTF-16 line counts two
// per unit), and most data one value may hold: what bounds the reader's
// memory, whatever it is given. The editor wraps hex data in lines of
// about 80 characters; a string value is one line.
const size_t kMaxLineBytes = 16 << 20;
const size_t kMaxValueBytes = 16 << 20;
// The first line is a header of a few characters: a file whose first line
// runs longer is refused there, before more of it is read.
const size_t kMaxFirstLineBytes = 4096;

// Where a file's bytes come from, a piece at a time.
class Source {
public:
    virtual ~Source() = default;
    // Up to size bytes into buffer: how many were read, 0 at the end, or
    // -1 when the file cannot be read further (Failure() tells why).
    virtual long Read(char* buffer, size_t size) = 0;
    virtual std::string Failure() const { return "read failed"; }
};

// A file's bytes already in memory.
class BytesSource : public Source {
public:
    explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
    long Read(char* buffer, size_t size) override;

private:
    std::string_view bytes_;
};

struct ReadError {
    int64_t line = 0;         // 1 for the first line; 0 when no line is to blame
    std::string reason;       // why the file was not taken
    bool unreadable = false;  // the source failed: reason is its Failure()
};

// Reads a file from source into sink. Returns false at the first line
// that fits no form, or that the sink refused, with *error told why; what
// the sink took before that is the caller's to undo. Time grows with the
// file; memory with its longest line, which kMaxLineBytes bounds: the
// file is read a piece at a time, and a UTF-16 file is turned into 8-bit
// text a line at a time.
bool ReadRegFile(Source& source, Sink& sink, ReadError* error);
bool ReadRegFile(std::string_view bytes, Sink& sink, ReadError* error);

// The stored path that a section's root name stands for ("HKCR" gives
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes), as names from the store's top;
// empty when the name is no root key. Case does not count.
KeyPath StoredRootPath(std::string_view rootName);

enum class Encoding {
    kUtf16,  // UTF-16LE with a byte-order mark, lines ended by CR LF: the editor's own
    kUtf8,   // UTF-8 without a byte-order mark, lines ended by LF
};

// Writes a version 5 file: the header, a blank line, then one section per
// Key() call, each followed by its values and a blank line. Output gets
// the bytes in pieces, each ending at a line's end; when it returns false
// the writer stops and every later call returns false.
//
// A REG_SZ is written as "..." when it is a terminated, valid UTF-8 string
// with no NUL, CR or LF inside, otherwise as hex(1); a REG_DWORD of four
// bytes as dword:; REG_BINARY as hex:, every other type as hex(N):, the
// lines wrapped where the editor wraps them. What is written reads back as
// the same keys and values, and writing those gives the same text.
class Writer {
public:
    using Output = std::function<bool(const char* data, size_t size)>;

    Writer(Encoding encoding, Output output);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Begins the section of the key whose full name (root name and key
    // names separated by "\") is path.
    bool Key(std::string_view path);
    // One value of the current section; an empty name is the default value.
    bool Value(std::string_view name, DWORD type, std::string_view data);
    // Ends the last section and hands out what is left.
    bool Finish();

private:
    void Line();
    bool Flush(bool force);

    Encoding encoding_;
    Output output_;
    std::string text_;  // 8-bit text not yet handed out
    std::string wide_;  // its UTF-16 form, reused between flushes
    bool wroteBom_ = false;
    bool inSection_ = false;
    bool failed_ = false;
};

}  // namespace regfile

#endif /* TAVRIN_REGFILE_REGFILE_H */
