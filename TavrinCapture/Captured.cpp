/*
 * TavrinCapture/: tavrin-capture (see Capture.h).
 *
 * What every output reads of a capture: the keys in the registry's order,
 * the server's path rewritten, the classes roots told from the rest.
 */
#include "Capture.h"

#include "Tavrin/Tavrin.h"
#include "lib/text/AsciiFold.h"

#include <algorithm>

namespace capture {

namespace {

// The roots whose keys hold class registrations, as long names with the
// path below them; HKEY_CLASSES_ROOT shows the other two merged.
const char* const kClassesRoots[] = {
    "HKEY_CLASSES_ROOT",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes",
    "HKEY_CURRENT_USER\\SOFTWARE\\Classes",
};

bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// -1, 0 or 1 as path a comes before, with or after b: name by name.
int ComparePaths(std::string_view a, std::string_view b)
{
    for (;;) {
        size_t x = a.find('\\');
        size_t y = b.find('\\');
        int order = asciifold::CompareFolded(a.substr(0, x), b.substr(0, y));
        if (order != 0)
            return order;
        if (x == std::string_view::npos || y == std::string_view::npos)
            return x == y ? 0 : (x == std::string_view::npos ? -1 : 1);
        a.remove_prefix(x + 1);
        b.remove_prefix(y + 1);
    }
}

bool StartsWithFolded(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && asciifold::EqualFolded(text.substr(0, prefix.size()), prefix);
}

// Whether path is top itself or lies below it.
bool IsAtOrBelow(std::string_view path, std::string_view top)
{
    return StartsWithFolded(path, top) && (path.size() == top.size() || path[top.size()] == '\\');
}

}  // namespace

void SortKeys(Captured* captured)
{
    std::stable_sort(captured->keys.begin(), captured->keys.end(),
                     [](const Key& a, const Key& b) { return ComparePaths(a.path, b.path) < 0; });
}

bool HasKeysBelow(const std::vector<Key>& keys, size_t index)
{
    return index + 1 < keys.size() && IsAtOrBelow(keys[index + 1].path, keys[index].path);
}

void ReplacePath(Captured* captured, std::string_view serverPath, std::string_view text)
{
    if (serverPath.empty())
        return;
    for (Key& key : captured->keys) {
        for (Value& value : key.values) {
            if (!IsStringType(value.type))
                continue;
            std::string& data = value.data;
            for (size_t at = 0; at + serverPath.size() <= data.size();) {
                if (asciifold::EqualFolded(std::string_view(data).substr(at, serverPath.size()), serverPath)) {
                    data.replace(at, serverPath.size(), text);
                    at += text.size();
                } else {
                    at++;
                }
            }
        }
    }
}

const Value* FindValue(const Key& key, std::string_view name)
{
    for (const Value& value : key.values)
        if (asciifold::EqualFolded(value.name, name))
            return &value;
    return nullptr;
}

std::string ValueText(const Value& value)
{
    std::string text = value.data;
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

std::string_view BelowClasses(std::string_view path, bool* isRoot)
{
    for (const char* root : kClassesRoots) {
        std::string_view top = root;
        if (!IsAtOrBelow(path, top))
            continue;
        if (isRoot)
            *isRoot = path.size() == top.size();
        return path.size() == top.size() ? path.substr(path.size()) : path.substr(top.size() + 1);
    }
    if (isRoot)
        *isRoot = false;
    return {};
}

std::vector<std::string> BranchTops(const std::vector<std::string>& paths)
{
    std::vector<std::string> tops;
    for (const std::string& path : paths) {
        bool below = false;
        for (const std::string& top : tops)
            below = below || IsAtOrBelow(path, top);
        if (!below)
            tops.push_back(path);
    }
    return tops;
}

std::string XmlEscaped(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

void ListOutsideClasses(const Captured& captured)
{
    // A key without values of its own is named only when nothing lies
    // below it: keys above a setting (HKEY_LOCAL_MACHINE\SOFTWARE) are
    // there for the keys below them.
    std::vector<std::string> outside;
    const std::vector<Key>& keys = captured.keys;
    for (size_t i = 0; i < keys.size(); i++) {
        const std::string& path = keys[i].path;
        bool isRoot = false;
        if (!BelowClasses(path, &isRoot).empty() || isRoot)
            continue;
        if (!keys[i].values.empty() || (!HasKeysBelow(keys, i) && path.find('\\') != std::string::npos))
            outside.push_back(path);
    }
    for (const std::string& top : BranchTops(outside))
        Advise("Outside the classes: %s\n", top.c_str());
}

}  // namespace capture
