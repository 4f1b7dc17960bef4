/*
 * Random sequences of registry calls, each checked against a small model
 * of what the Win32 registry does: keys keep the case they were made in
 * and are found in any ASCII case; values are set, read back exactly,
 * listed and deleted; a key with sub-keys is not deleted by RegDeleteKeyA
 * but is by RegDeleteTreeA; a handle to a deleted key reports
 * ERROR_KEY_DELETED. Everything happens below one key of its own, emptied
 * before each input.
 */
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const char kBase[] = "TavrinFuzzModel";
const size_t kMaxSteps = 40;
const size_t kMaxHandles = 4;

// "a" and "A" are one name, and so are "v" and "V".
const char* const kKeyNames[] = {"a", "A", "b", "Key Two", "x.y", "c"};
const char* const kValueNames[] = {"", "v", "V", "w", "A longer value name"};

struct Value {
    std::string name;
    DWORD type;
    std::string data;
};

// Each key owns its sub-keys, so erasing one map entry frees the whole tree below it, and a Key
// pointer taken earlier into that tree must not be used afterwards.
struct Key {
    uint64_t id;
    std::string name;
    std::map<std::string, std::unique_ptr<Key>> subKeys;  // by folded name
    std::map<std::string, Value> values;                 // by folded name
};

// The state the registry is expected to have. The base has id 0 and later keys count up from 1
// without reuse, so a key deleted and made again under the same name counts as a different key.
struct Model {
    Key base{0, kBase, {}, {}};
    uint64_t nextId = 1;

    // The key at path, or null.
    Key* Find(const std::vector<std::string>& path) { return FindKey(&base, path); }

    // Makes missing parents on the way, as RegCreateKeyExA does. made ends up describing the last
    // name alone: with "a" present, a path of "a", "b" first sets it to false and then to true
    // when "b" is new.
    Key* Create(const std::vector<std::string>& path, bool* made)
    {
        Key* key = &base;
        *made = false;
        for (const std::string& name : path) {
            std::unique_ptr<Key>& slot = key->subKeys[Fold(name)];
            if (!slot) {
                // Reached for an empty slot alone, so a key first made as "a" keeps that spelling
                // when it is opened as "A".
                slot.reset(new Key{nextId++, name, {}, {}});
                *made = true;
            } else {
                *made = false;
            }
            key = slot.get();
        }
        return key;
    }

    // Removes the key at path with everything below it; false when missing.
    bool Remove(const std::vector<std::string>& path)
    {
        // path must hold at least one name, or end() - 1 would step before the beginning; PickPath
        // gives one to three, so the base is never removed here.
        std::vector<std::string> parentPath(path.begin(), path.end() - 1);
        Key* parent = Find(parentPath);
        return parent != nullptr && parent->subKeys.erase(Fold(path.back())) == 1;
    }

    // Searches depth first from the base, or from the given key in the recursion. Null means that
    // the key with this id has been removed, which is how a stale handle is recognised.
    Key* ById(uint64_t id, Key* from = nullptr)
    {
        Key* key = from ? from : &base;
        if (key->id == id)
            return key;
        for (auto& sub : key->subKeys) {
            if (Key* found = ById(id, sub.second.get()))
                return found;
        }
        return nullptr;
    }
};

struct OpenHandle {
    HKEY key;
    uint64_t id;  // the model key it was opened on
};

// An empty path gives the base itself; "a", "b" gives TavrinFuzzModel\a\b.
std::string RegistryName(const std::vector<std::string>& path)
{
    std::string name = kBase;
    for (const std::string& part : path)
        name += "\\" + part;
    return name;
}

// Few names and at most three levels make later steps hit the same keys often. Once the input is
// used up, the provider returns the lowest value of a range, so the path becomes the single name
// "a".
std::vector<std::string> PickPath(FuzzedDataProvider& input)
{
    std::vector<std::string> path(input.ConsumeIntegralInRange<size_t>(1, 3));
    for (std::string& name : path)
        name = kKeyNames[input.ConsumeIntegralInRange<size_t>(0, sizeof kKeyNames / sizeof kKeyNames[0] - 1)];
    return path;
}

std::string PickValueName(FuzzedDataProvider& input)
{
    return kValueNames[input.ConsumeIntegralInRange<size_t>(0, sizeof kValueNames / sizeof kValueNames[0] - 1)];
}

// The longest data is 49 bytes: 48 characters and a terminator. CheckListing reads into 64 bytes
// and relies on this limit, so raise both together.
Value PickValue(FuzzedDataProvider& input, const std::string& name)
{
    static const DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_NONE};
    Value v{name, kTypes[input.ConsumeIntegralInRange<size_t>(0, sizeof kTypes / sizeof kTypes[0] - 1)], ""};
    if (v.type == REG_DWORD) {
        v.data = input.ConsumeBytesAsString(4);
        // ConsumeBytesAsString gives fewer than four bytes when the input runs short; zeros fill
        // the rest so that a REG_DWORD has its full size.
        v.data.resize(4, '\0');
    } else if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
        std::string text = input.ConsumeRandomLengthString(48);
        // Cuts at the first zero byte and adds one terminator: the four bytes a, b, zero, c are
        // stored as the three bytes a, b, zero. Without a zero byte, find gives npos and substr
        // keeps the whole text.
        v.data = text.substr(0, text.find('\0')) + std::string(1, '\0');
    } else {
        v.data = input.ConsumeRandomLengthString(48);
    }
    return v;
}

HKEY OpenKey(const std::vector<std::string>& path, REGSAM access, LONG* status)
{
    HKEY key = nullptr;
    *status = RegOpenKeyExA(HKEY_CURRENT_USER, RegistryName(path).c_str(), 0, access, &key);
    return *status == ERROR_SUCCESS ? key : nullptr;
}

void CheckQuery(HKEY key, const std::string& name, const Value* want, FuzzedDataProvider& input)
{
    // A null data pointer would ask for the size alone: even an empty
    // buffer has an address.
    DWORD bufSize = input.ConsumeIntegralInRange<DWORD>(0, 64);
    std::vector<BYTE> buffer(bufSize > 0 ? bufSize : 1);
    // None of the types PickValue chooses, so a call that leaves type unwritten fails the
    // comparison.
    DWORD type = 0xDEAD;
    DWORD size = bufSize;
    LONG status = RegQueryValueExA(key, name.c_str(), nullptr, &type, buffer.data(), &size);
    if (!want) {
        Require(status == ERROR_FILE_NOT_FOUND, "a missing value is not found");
        return;
    }
    // Type and size are checked before the status because they must be right even when the data
    // does not fit.
    Require(type == want->type, "a value reads with the type it was set with");
    Require(size == want->data.size(), "a value reports the size it was set with");
    // Four bytes of data against a size of 3 must give ERROR_MORE_DATA, against 4 success; empty
    // data fits even a size of 0.
    if (want->data.size() > bufSize) {
        Require(status == ERROR_MORE_DATA, "a value larger than the buffer reports ERROR_MORE_DATA");
        return;
    }
    Require(status == ERROR_SUCCESS, "a value that fits is read");
    Require(memcmp(buffer.data(), want->data.data(), want->data.size()) == 0, "a value reads as it was set");

    DWORD sizeOnly = 0;
    Require(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &sizeOnly) == ERROR_SUCCESS &&
                sizeOnly == want->data.size(),
            "asked for its size alone, a value gives the size");
}

void CheckListing(HKEY key, const Key& want)
{
    std::set<std::string> subKeys, wantSubKeys;
    for (const auto& sub : want.subKeys)
        wantSubKeys.insert(sub.second->name);
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Holds the capacity going in and the length coming out, so it is set again for each
        // entry.
        DWORD chars = sizeof name;
        LONG status = RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        Require(status == ERROR_SUCCESS, "sub-keys enumerate until ERROR_NO_MORE_ITEMS");
        Require(chars == strlen(name), "a sub-key's length is given without the terminator");
        Require(subKeys.insert(name).second, "no sub-key comes twice");
        // Stops a listing that never reports its end; the comparison after the loop catches a
        // single surplus entry.
        Require(i <= want.subKeys.size(), "no more sub-keys come than there are");
    }
    Require(subKeys == wantSubKeys, "the sub-keys are those made, in the case they were made in");

    std::map<std::string, Value> values;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD chars = sizeof name;
        BYTE data[64];
        DWORD size = sizeof data;
        DWORD type = 0;
        LONG status = RegEnumValueA(key, i, name, &chars, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        Require(status == ERROR_SUCCESS, "values enumerate until ERROR_NO_MORE_ITEMS");
        Require(values.count(Fold(name)) == 0, "no value comes twice");
        // The explicit size keeps zero bytes inside binary data and makes a string's terminator
        // part of the comparison.
        values[Fold(name)] = Value{name, type, std::string((const char*)data, size)};
        Require(i <= want.values.size(), "no more values come than there are");
    }
    Require(values.size() == want.values.size(), "the values are those set");
    for (const auto& v : want.values) {
        auto got = values.find(v.first);
        Require(got != values.end(), "every value set is listed");
        Require(got->second.type == v.second.type && got->second.data == v.second.data,
                "a listed value has the type and data it was set with");
    }
}

// Runs one operation, picked by the input, against the registry and the model and stops at the
// first difference found, so the next step builds on two states that have agreed so far.
void Step(Model& model, std::vector<OpenHandle>& handles, FuzzedDataProvider& input)
{
    switch (input.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: {  // create
        std::vector<std::string> path = PickPath(input);
        HKEY key;
        DWORD disposition = 0;
        LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, RegistryName(path).c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition);
        Require(status == ERROR_SUCCESS, "a key below an existing one can always be made");
        bool made;
        Key* k = model.Create(path, &made);
        Require(disposition == (made ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY),
                "the disposition tells a new key from an existing one");
        // The id is stored rather than the Key pointer, which would dangle once the key is
        // removed.
        if (handles.size() < kMaxHandles)
            handles.push_back({key, k->id});
        else
            RegCloseKey(key);
        break;
    }
    case 1:
    case 2: {  // set a value through a path
        std::vector<std::string> path = PickPath(input);
        Value v = PickValue(input, PickValueName(input));
        LONG status;
        HKEY key = OpenKey(path, KEY_ALL_ACCESS, &status);
        Key* k = model.Find(path);
        Require((key != nullptr) == (k != nullptr), "a key opens exactly when it exists");
        if (!key) {
            Require(status == ERROR_FILE_NOT_FOUND, "a missing key is not found");
            break;
        }
        Require(RegSetValueExA(key, v.name.c_str(), 0, v.type, (const BYTE*)v.data.data(), (DWORD)v.data.size()) ==
                    ERROR_SUCCESS,
                "a value can be set");
        // Setting "V" over an existing "v" replaces type and data but keeps the first spelling,
        // until the value is deleted and set anew.
        auto it = k->values.find(Fold(v.name));
        if (it != k->values.end())
            v.name = it->second.name;
        k->values[Fold(v.name)] = v;
        RegCloseKey(key);
        break;
    }
    case 3: {  // read a value through a path
        std::vector<std::string> path = PickPath(input);
        std::string name = PickValueName(input);
        LONG status;
        HKEY key = OpenKey(path, KEY_READ, &status);
        Key* k = model.Find(path);
        Require((key != nullptr) == (k != nullptr), "a key opens for reading exactly when it exists");
        if (!key)
            break;
        auto it = k->values.find(Fold(name));
        CheckQuery(key, name, it == k->values.end() ? nullptr : &it->second, input);
        RegCloseKey(key);
        break;
    }
    case 4: {  // delete a value
        std::vector<std::string> path = PickPath(input);
        std::string name = PickValueName(input);
        LONG status;
        HKEY key = OpenKey(path, KEY_ALL_ACCESS, &status);
        Key* k = model.Find(path);
        if (!key)
            break;
        bool had = k->values.erase(Fold(name)) == 1;
        Require(RegDeleteValueA(key, name.c_str()) == (had ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND),
                "a value is deleted when it exists, else not found");
        RegCloseKey(key);
        break;
    }
    case 5: {  // delete a key without sub-keys
        std::vector<std::string> path = PickPath(input);
        Key* k = model.Find(path);
        LONG status = RegDeleteKeyA(HKEY_CURRENT_USER, RegistryName(path).c_str());
        if (!k) {
            Require(status == ERROR_FILE_NOT_FOUND, "deleting a missing key finds nothing");
        } else if (!k->subKeys.empty()) {
            Require(status == ERROR_ACCESS_DENIED, "a key with sub-keys is not deleted by RegDeleteKeyA");
        } else {
            Require(status == ERROR_SUCCESS, "a key without sub-keys is deleted");
            model.Remove(path);
        }
        break;
    }
    case 6: {  // delete a tree
        std::vector<std::string> path = PickPath(input);
        // Removing from the model first tells what the real call must report. Handles open on keys
        // in the tree stay in the list, and case 8 then expects ERROR_KEY_DELETED from them.
        bool had = model.Remove(path);
        Require(RegDeleteTreeA(HKEY_CURRENT_USER, RegistryName(path).c_str()) ==
                    (had ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND),
                "a tree is deleted when its key exists, else not found");
        break;
    }
    case 7: {  // list a key
        std::vector<std::string> path = input.ConsumeBool() ? std::vector<std::string>() : PickPath(input);
        LONG status;
        HKEY key = path.empty() ? OpenKey({}, KEY_READ, &status) : OpenKey(path, KEY_READ, &status);
        Key* k = path.empty() ? &model.base : model.Find(path);
        Require((key != nullptr) == (k != nullptr), "a key opens for listing exactly when it exists");
        if (key) {
            CheckListing(key, *k);
            RegCloseKey(key);
        }
        break;
    }
    case 8: {  // set and read through a held handle, whose key may be gone
        if (handles.empty())
            break;
        OpenHandle& h = handles[input.ConsumeIntegralInRange<size_t>(0, handles.size() - 1)];
        // Looked up by id, not by path: if "a" had id 1, was deleted and made again with id 2, the
        // old handle still belongs to the deleted key.
        Key* k = model.ById(h.id);
        Value v = PickValue(input, PickValueName(input));
        LONG status = RegSetValueExA(h.key, v.name.c_str(), 0, v.type, (const BYTE*)v.data.data(),
                                     (DWORD)v.data.size());
        if (!k) {
            Require(status == ERROR_KEY_DELETED, "a handle to a deleted key reports ERROR_KEY_DELETED");
            break;
        }
        Require(status == ERROR_SUCCESS, "a value can be set through a handle");
        auto it = k->values.find(Fold(v.name));
        if (it != k->values.end())
            v.name = it->second.name;
        k->values[Fold(v.name)] = v;
        CheckQuery(h.key, v.name, &k->values[Fold(v.name)], input);
        break;
    }
    case 9: {  // close a held handle
        if (handles.empty())
            break;
        size_t at = input.ConsumeIntegralInRange<size_t>(0, handles.size() - 1);
        // Closing must succeed even when the handle's key has been deleted. The entry is erased
        // afterwards so that it is not closed again at the end of the input.
        Require(RegCloseKey(handles[at].key) == ERROR_SUCCESS, "a handle closes");
        handles.erase(handles.begin() + (long)at);
        break;
    }
    }
}

int Initialize()
{
    UseFreshStore();
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A function-local static is initialised once, on the first input, so the store is set up
    // before the first registry call and kept for later inputs.
    static int initialized = Initialize();
    (void)initialized;

    // Nothing is there on the first input, hence ERROR_FILE_NOT_FOUND is accepted too.
    LONG cleared = RegDeleteTreeA(HKEY_CURRENT_USER, kBase);
    Require(cleared == ERROR_SUCCESS || cleared == ERROR_FILE_NOT_FOUND, "the previous input's keys go");
    HKEY base;
    Require(RegCreateKeyExA(HKEY_CURRENT_USER, kBase, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &base, nullptr) == ERROR_SUCCESS,
            "the base key can be made");
    RegCloseKey(base);

    // Starts empty to match the base key just made; a model kept between inputs would still expect
    // the deleted keys.
    Model model;
    std::vector<OpenHandle> handles;
    FuzzedDataProvider input(data, size);
    for (size_t i = 0; i < kMaxSteps && input.remaining_bytes() > 0; ++i)
        Step(model, handles, input);
    // Handles still held are closed here, or open keys would pile up over the inputs of a run.
    for (const OpenHandle& h : handles)
        RegCloseKey(h.key);
    return 0;
}
