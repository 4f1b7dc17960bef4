/*
 * TavrinCapture/: tavrin-capture, the companion command that calls a
 * server's DllRegisterServer against a scratch registry and writes what
 * it wrote, as a registry editor file, a registration-free manifest or an
 * installer source, leaving the machine's registry as it was. It loads the
 * server through the tool's own run (Tavrin/), and may include the public
 * headers of regfile/, lib/ and the platform header; the scratch registry
 * of each platform lies in platform/<platform>/Scratch.cpp.
 *
 * What a capture holds, and the functions that make the outputs from it.
 * Names and string data are UTF-8, as the registry editor file's writer
 * takes them; a string type's data keeps its terminating NUL, as stored.
 */
#ifndef TAVRIN_CAPTURE_CAPTURE_H
#define TAVRIN_CAPTURE_CAPTURE_H

#include "Platform.h"

#include <string>
#include <string_view>
#include <vector>

namespace capture {

struct Value {
    std::string name;  // empty for the default value
    DWORD type = REG_NONE;
    std::string data;
};

struct Key {
    std::string path;  // its full name: a root's long name, then key names, separated by "\"
    std::vector<Value> values;  // in the order the server wrote them
};

// Every key the server wrote, its roots named as the server named them.
struct Captured {
    std::vector<Key> keys;
};

// Puts the keys in the registry's enumeration order: a key before those
// below it, sibling names compared with ASCII letters folded.
void SortKeys(Captured* captured);

// Whether keys[index] of sorted keys has keys below it.
bool HasKeysBelow(const std::vector<Key>& keys, size_t index);

// Writes text in place of serverPath wherever it appears in string data,
// without regard to ASCII case (the path as Windows compares paths).
void ReplacePath(Captured* captured, std::string_view serverPath, std::string_view text);

// The value of key called name (empty for the default), or null.
const Value* FindValue(const Key& key, std::string_view name);

// The text of a string value, without its terminating NULs.
std::string ValueText(const Value& value);

// The part of path below a classes root (HKEY_CLASSES_ROOT, or
// SOFTWARE\Classes of HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER), as
// "CLSID\{...}"; empty when path lies outside them. *isRoot is set when
// path is the classes root itself.
std::string_view BelowClasses(std::string_view path, bool* isRoot = nullptr);

// Keys of paths, each with nothing above it among them: a branch of
// several keys is named once, by its top.
std::vector<std::string> BranchTops(const std::vector<std::string>& paths);

// text with the characters XML gives a meaning written as references.
std::string XmlEscaped(std::string_view text);

// Says on standard error which keys lie outside the classes roots, each
// branch once.
void ListOutsideClasses(const Captured& captured);

// The outputs, as bytes. The registry editor file is the registry
// editor's own (UTF-16 with a byte-order mark, CR LF), as tavrin-store
// export writes it.
std::string RegFileBytes(const Captured& captured);

// Where the server lies and what it is, for the manifest and the
// installer source.
struct ServerFile {
    std::string path;        // the loaded module's path (UTF-8)
    std::string name;        // its file name
    std::string version;     // its version resource's file version "a.b.c.d", or empty
    int bits = 0;            // 32 or 64
};

// The registration-free manifest (UTF-8, no byte-order mark), saying on
// standard error what it leaves out. assemblyName and assemblyVersion
// name its identity.
std::string ManifestBytes(const Captured& captured, const ServerFile& server, const std::string& assemblyName,
                          const std::string& assemblyVersion);

// The installer source fragment, saying on standard error which values
// an installer cannot hold. The server's path, where a value holds it, is
// written as pathText, as it stands (the installer's formatted text), or
// when that is empty as the reference to the component's file.
std::string WxsBytes(const Captured& captured, const ServerFile& server, const std::string& pathText);

}  // namespace capture

#endif /* TAVRIN_CAPTURE_CAPTURE_H */
