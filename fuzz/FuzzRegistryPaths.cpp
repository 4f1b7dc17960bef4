/*
 * Registry paths: the split on its own, and reading and enumerating
 * through paths on a small store.
 *
 * The first byte chooses the shape of the input. Arbitrary paths must never
 * make a read or an enumeration hand out anything but what the store holds
 * (or an empty text), nor touch memory outside the caller's arrays, which
 * are allocated to the exact size given. Paths built from a seeded key, in
 * any letter case, with or without the leading "/", with text after the
 * root name and either separator inside the sub-key, must read the seeded
 * text and enumerate the seeded names.
 */
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

struct RootName {
    const char* name;
    HKEY key;
};

const RootName kRoots[] = {
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},  {"HKEY_USERS", HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}, {"HKEY_DYN_DATA", HKEY_DYN_DATA},
};

struct Seed {
    size_t root;                   // index into kRoots
    std::vector<std::string> key;  // sub-key names from the root
    std::string valueName;         // "" for the default value
    std::string text;              // REG_SZ, stored with its terminator
};

const Seed kSeeds[] = {
    {1, {"FuzzSeed"}, "", "alpha"},
    {1, {"FuzzSeed", "Sub Key"}, "v", "beta"},
    {1, {"FuzzSeed", "Sub Key", "Deep"}, "", "gamma"},
    {1, {"FuzzSeed", "Sub Key", "Deep"}, "Name.With.Dots", std::string(300, 'g')},
    {2, {"SOFTWARE", "Classes", "x.One", "CLSID"}, "", "{00000000-0000-0000-0000-000000000001}"},
    {0, {"y.Two"}, "", "zeta"},
};

// Entries that are not REG_SZ; read as strings they give nothing.
void SeedOthers()
{
    const DWORD number = 7;
    SeedValue(HKEY_CURRENT_USER, "FuzzSeed\\Sub Key\\Deep", "n", REG_DWORD, &number, sizeof number);
    SeedValue(HKEY_CURRENT_USER, "FuzzSeed", "e", REG_EXPAND_SZ, "%x%", 4);
    SeedValue(HKEY_CURRENT_USER, "FuzzSeed", "raw", REG_SZ, "delta", 5);  // no terminator
}

std::string RegistryKeyName(const std::vector<std::string>& names)
{
    std::string key;
    for (const std::string& name : names)
        key += (key.empty() ? "" : "\\") + name;
    return key;
}

std::set<std::string> g_texts;  // every REG_SZ text of the store, as a reader sees it

int Initialize()
{
    UseFreshStore();
    for (const Seed& seed : kSeeds) {
        SeedValue(kRoots[seed.root].key, RegistryKeyName(seed.key),
                  seed.valueName.empty() ? nullptr : seed.valueName.c_str(), REG_SZ, seed.text.c_str(),
                  (DWORD)seed.text.size() + 1);
        g_texts.insert(seed.text);
    }
    SeedOthers();
    g_texts.insert("delta");
    return 0;
}

char FoldAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

// The root key that the rules give a path: the root part, from the first
// character (the second after a leading "/") to the first "/" from the
// second character on, must begin with a root name, ASCII letters folded.
HKEY ExpectedRoot(const std::string& path)
{
    size_t firstSlash = path.empty() ? std::string::npos : path.find('/', 1);
    std::string rootPart = path.substr(0, firstSlash);
    if (!rootPart.empty() && rootPart[0] == '/')
        rootPart.erase(0, 1);
    for (const RootName& root : kRoots) {
        size_t len = strlen(root.name);
        if (rootPart.size() < len)
            continue;
        bool match = true;
        for (size_t i = 0; i < len && match; ++i)
            match = FoldAscii(rootPart[i]) == FoldAscii(root.name[i]);
        if (match)
            return root.key;
    }
    return nullptr;
}

std::string Backslashed(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

void CheckSplit(const std::string& path, bool askValue)
{
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    HKEY root = (HKEY)1;
    char* subKey = (char*)1;
    char* valueName = (char*)1;
    int result = RegPathSplit(buffer.data(), &root, &subKey, askValue ? &valueName : nullptr);

    HKEY want = ExpectedRoot(path);
    Require(root == want, "the root is the first root name that begins the root part");
    Require(result == (want != nullptr), "the split succeeds exactly when a root name matched");

    size_t firstSlash = path.empty() ? std::string::npos : path.find('/', 1);
    if (firstSlash == std::string::npos) {
        Require(subKey == nullptr, "a path without a '/' after its first character has no sub-key");
        Require(!askValue || valueName == nullptr, "nor a value name");
        Require(std::string(buffer.data()) == path, "and is left as it was");
        return;
    }
    std::string rest = path.substr(firstSlash + 1);
    std::string wantSubKey = rest;
    const char* wantValue = nullptr;
    std::string value;
    size_t lastSlash = rest.rfind('/');
    if (askValue && lastSlash != std::string::npos) {
        wantSubKey = rest.substr(0, lastSlash);
        value = rest.substr(lastSlash + 1);
        wantValue = value.c_str();
    }
    Require(subKey == buffer.data() + firstSlash + 1, "the sub-key begins after the first '/'");
    Require(std::string(subKey) == Backslashed(wantSubKey),
            "the sub-key runs to the last '/' (or the end) with every '/' turned into '\\\\'");
    if (askValue) {
        Require((valueName == nullptr) == (wantValue == nullptr), "a value name exactly when the rest has a '/'");
        if (wantValue)
            Require(std::string(valueName) == value, "the value name is what follows the last '/'");
    }
}

// A read through an arbitrary path hands out nothing the store lacks.
void CheckRead(const std::string& path, uint32_t bufSize)
{
    std::vector<char> buffer(bufSize);
    int result = RegReadString(path.c_str(), buffer.data(), bufSize);
    if (result == 0)
        return;
    if ((uint32_t)result > bufSize) {
        Require(bufSize == 0 || buffer[0] == '\0', "a value that does not fit leaves an empty text");
        return;
    }
    // A text stored without its terminator gets one behind it, within the
    // array, and the result still counts what was stored.
    Require(memchr(buffer.data(), '\0', bufSize) != nullptr, "a text read is terminated within the array");
    Require(g_texts.count(buffer.data()) == 1, "a text read is one the store holds");
}

// Enumerates at most a few entries: every name is terminated within the
// array and is either empty or, when the array holds it, complete.
std::multiset<std::string> Enumerate(RegEnumHandle* handle, uint32_t nameSize)
{
    std::multiset<std::string> names;
    std::vector<char> name(nameSize);
    uint32_t flags = 0;
    for (int i = 0; i < 32 && RegEnumNext(handle, name.data(), nameSize, &flags); ++i) {
        Require(flags == 0 || flags == REG_ENUM_FLAG_SUBKEY, "flags tell a sub-key from a value and nothing else");
        Require(nameSize == 0 || memchr(name.data(), '\0', nameSize) != nullptr, "a name is terminated in its array");
        names.insert(nameSize == 0 ? std::string() : std::string(name.data()));
    }
    return names;
}

// The same letters, each ASCII letter in the case that the next bit picks.
std::string Recase(const std::string& text, FuzzedDataProvider& input)
{
    std::string out = text;
    for (char& c : out) {
        if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && input.ConsumeBool())
            c ^= 0x20;
    }
    return out;
}

// The names that enumerating a seeded key gives, as they fit nameSize.
std::multiset<std::string> SeededNames(const Seed& of, uint32_t nameSize)
{
    std::set<std::string> subKeys, values;
    for (const Seed& seed : kSeeds) {
        if (seed.root != of.root || seed.key.size() < of.key.size() ||
            !std::equal(of.key.begin(), of.key.end(), seed.key.begin()))
            continue;
        if (seed.key.size() > of.key.size())
            subKeys.insert(seed.key[of.key.size()]);
        else
            values.insert(seed.valueName);
    }
    if (of.root == 1 && of.key.size() == 1) {
        values.insert("e");
        values.insert("raw");
    }
    if (of.root == 1 && of.key.size() == 3)
        values.insert("n");
    std::multiset<std::string> names;
    for (const std::set<std::string>* group : {&subKeys, &values}) {
        for (const std::string& name : *group)
            names.insert(name.size() + 1 <= nameSize ? name : std::string());
    }
    return names;
}

void CheckSeeded(FuzzedDataProvider& input)
{
    const Seed& seed = kSeeds[input.ConsumeIntegralInRange<size_t>(0, sizeof kSeeds / sizeof kSeeds[0] - 1)];
    uint32_t bufSize = input.ConsumeIntegralInRange<uint32_t>(0, 400);
    uint32_t nameSize = input.ConsumeIntegralInRange<uint32_t>(1, 20);

    std::string path = input.ConsumeBool() ? "/" : "";
    path += Recase(kRoots[seed.root].name, input);
    std::string junk = input.ConsumeRandomLengthString(8);
    path += junk.substr(0, junk.find_first_of(std::string("/\0", 2)));
    // The first separator ends the root part; "\\" inside the sub-key is the
    // registry's own.
    for (size_t i = 0; i < seed.key.size(); ++i)
        path += (i > 0 && input.ConsumeBool() ? "\\" : "/") + Recase(seed.key[i], input);
    std::string keyPath = path;
    path += "/" + Recase(seed.valueName, input);

    std::vector<char> buffer(bufSize);
    int result = RegReadString(path.c_str(), buffer.data(), bufSize);
    uint32_t need = (uint32_t)seed.text.size() + 1;
    Require(result == (int)need, "a seeded text reads with its size, terminator included");
    if (need <= bufSize)
        Require(std::string(buffer.data()) == seed.text, "a seeded text reads as it was stored");
    else
        Require(bufSize == 0 || buffer[0] == '\0', "a seeded text too long for the array leaves it empty");

    RegEnumHandle* handle = RegOpenEnum((keyPath + "/").c_str());
    Require(handle != nullptr, "a seeded key opens for enumeration");
    Require(Enumerate(handle, nameSize) == SeededNames(seed, nameSize),
            "a seeded key enumerates its sub-keys and values, empty where a name does not fit");
    EndEnumeration(handle);
}

void CheckArbitrary(FuzzedDataProvider& input)
{
    uint32_t bufSize = input.ConsumeIntegralInRange<uint32_t>(0, 64);
    uint32_t nameSize = input.ConsumeIntegralInRange<uint32_t>(0, 40);
    std::string path = input.ConsumeRemainingBytesAsString();
    path = path.substr(0, path.find('\0'));

    CheckSplit(path, true);
    CheckSplit(path, false);
    const std::string before = path;
    CheckRead(path, bufSize);
    RegEnumHandle* handle = RegOpenEnum(path.c_str());
    Require(path == before, "the caller's path is not changed");
    if (handle != nullptr) {
        Require(ExpectedRoot(path) != nullptr && path.size() < REG_PATH_MAX, "only a valid path opens");
        Enumerate(handle, nameSize);
        EndEnumeration(handle);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int initialized = Initialize();
    (void)initialized;
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool())
        CheckSeeded(input);
    else
        CheckArbitrary(input);
    return 0;
}
