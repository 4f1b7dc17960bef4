/*
 * TavrinCapture/: tavrin-capture (see Capture.h).
 *
 * The installer source of a capture: a WiX fragment of one component, the
 * server's file and a RegistryKey element for every key, in the subset
 * that msitools' wixl compiles. wixl takes no nested RegistryKey, so each
 * key names its whole path; it drops a RegistryKey without values, so a
 * key that has neither values nor keys below it gets the installer's "*"
 * row, which makes the key on install and removes it on uninstall; a list of strings is one value with
 * the installer's "[~]" between them. Values are formatted text to the
 * installer: brackets are written as its escapes. A 64-bit server's
 * component is a 64-bit one, whose keys go to the 64-bit view.
 */
#include "Capture.h"

#include "Tavrin/Tavrin.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace capture {

namespace {

struct InstallerRoot {
    const char* name;   // the registry editor's
    const char* short_; // the installer source's
};
const InstallerRoot kInstallerRoots[] = {
    {"HKEY_CLASSES_ROOT", "HKCR"},
    {"HKEY_CURRENT_USER", "HKCU"},
    {"HKEY_LOCAL_MACHINE", "HKLM"},
    {"HKEY_USERS", "HKU"},
};

// Stands for the server's path in a value until the brackets are escaped.
const char kFileMark[] = "\x01";

const char kDirectoryId[] = "INSTALLDIR";

// The installer's formatted text of plain text.
std::string Formatted(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '[')
            out += "[\\[]";
        else if (c == ']')
            out += "[\\]]";
        else
            out += c;
    }
    return out;
}

// An identifier of letters, digits, "_" and ".", from name.
std::string Identifier(const std::string& prefix, const std::string& name)
{
    std::string id = prefix;
    for (char c : name)
        id += ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') ? c : '_';
    return id;
}

std::string TextOf(const Value& value, const std::string& fileRef)
{
    std::string text = Formatted(ValueText(value));
    for (size_t at = text.find(kFileMark); at != std::string::npos; at = text.find(kFileMark, at + fileRef.size()))
        text.replace(at, 1, fileRef);
    return text;
}

// The items of a list of strings, each ended by a NUL, the list by one more.
std::vector<std::string> Items(const std::string& data)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start < data.size() && data[start] != '\0') {
        size_t end = data.find('\0', start);
        if (end == std::string::npos)
            end = data.size();
        items.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// The element of one value, or empty when the installer cannot hold it.
std::string ValueElement(const Value& value, const std::string& fileRef)
{
    std::string name = value.name.empty() ? std::string() : " Name=\"" + XmlEscaped(Formatted(value.name)) + "\"";
    std::string type;
    std::string text;
    switch (value.type) {
    case REG_SZ:
        type = "string";
        text = TextOf(value, fileRef);
        break;
    case REG_EXPAND_SZ:
        type = "expandable";
        text = TextOf(value, fileRef);
        break;
    case REG_MULTI_SZ: {
        type = "multistring";
        std::vector<std::string> items = Items(value.data);
        for (size_t i = 0; i < items.size(); i++)
            text += (i ? "[~]" : "") + TextOf(Value{"", REG_SZ, items[i]}, fileRef);
        if (items.size() < 2)
            text += "[~]";
        break;
    }
    case REG_DWORD: {
        if (value.data.size() != 4)
            return {};
        int32_t number;
        memcpy(&number, value.data.data(), 4);
        type = "integer";
        text = std::to_string(number);
        break;
    }
    case REG_BINARY: {
        static const char kHex[] = "0123456789ABCDEF";
        type = "binary";
        for (unsigned char c : value.data) {
            text += kHex[c >> 4];
            text += kHex[c & 15];
        }
        break;
    }
    default:
        return {};
    }
    return "          <RegistryValue Type=\"" + type + "\"" + name + " Value=\"" + XmlEscaped(text) + "\"/>\n";
}

}  // namespace

std::string WxsBytes(const Captured& captured, const ServerFile& server, const std::string& pathText)
{
    Captured marked = captured;
    ReplacePath(&marked, server.path, kFileMark);
    std::string fileId = Identifier("File_", server.name);
    std::string fileRef = pathText.empty() ? "[#" + fileId + "]" : pathText;

    std::string keys;
    for (size_t i = 0; i < marked.keys.size(); i++) {
        const Key& key = marked.keys[i];
        // A key without values is made by the keys below it; only one
        // that has none needs a row, and "*" would remove what other
        // servers keep below a shared key such as CLSID.
        if (key.values.empty() && HasKeysBelow(marked.keys, i))
            continue;
        size_t slash = key.path.find('\\');
        const InstallerRoot* root = nullptr;
        for (const InstallerRoot& candidate : kInstallerRoots)
            if (key.path.compare(0, slash, candidate.name) == 0)
                root = &candidate;
        if (!root || slash == std::string::npos) {
            if (!key.values.empty() || slash != std::string::npos)
                Advise("The installer source leaves out %s: an installer writes no such key.\n", key.path.c_str());
            continue;
        }
        std::string values;
        for (const Value& value : key.values) {
            std::string element = ValueElement(value, fileRef);
            if (element.empty())
                Advise("The installer source leaves out %s, value \"%s\": an installer holds no value of "
                       "type %lu.\n", key.path.c_str(), value.name.c_str(), (unsigned long)value.type);
            values += element;
        }
        if (values.empty())
            values = "          <RegistryValue Type=\"string\" Name=\"*\" Value=\"\"/>\n";
        keys += "        <RegistryKey Root=\"" + std::string(root->short_) + "\" Key=\"" +
                XmlEscaped(key.path.substr(slash + 1)) + "\">\n" + values + "        </RegistryKey>\n";
    }

    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
           "  <Fragment>\n"
           "    <DirectoryRef Id=\"" + std::string(kDirectoryId) + "\">\n"
           "      <Component Id=\"" + Identifier("Component_", server.name) + "\" Guid=\"*\"" +
           (server.bits == 64 ? " Win64=\"yes\"" : "") + ">\n"
           "        <File Id=\"" + fileId + "\" Name=\"" + XmlEscaped(server.name) + "\" Source=\"" +
           XmlEscaped(server.name) + "\" KeyPath=\"yes\"/>\n" +
           keys +
           "      </Component>\n"
           "    </DirectoryRef>\n"
           "  </Fragment>\n"
           "</Wix>\n";
}

}  // namespace capture
