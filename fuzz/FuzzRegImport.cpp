/*
 * Registry editor files: arbitrary bytes imported, exported, imported
 * again and exported again must give the same text twice.
 *
 * Twice over. First through the file reader and writer alone, into a
 * small store in memory with the registry's rules (key and value names
 * found in any ASCII case and kept in the case they came in, values in the
 * order they were first set, sub-keys in the order of their folded names),
 * in both encodings the writer offers: what is written must read back as
 * the same keys and values. Then through the store command's own import
 * and export, on a database emptied before each input. Before either, the
 * same bytes read a few at a time must read as they do whole.
 */
#include "regfile/RegFile.h"
#include "lib/regkeys/RootKeys.h"
#include "regstore/SqliteStore.h"
#include "TavrinStore/StoreTransfer.h"

#include "FuzzSupport.h"

#include <stdlib.h>
#include <string.h>

#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Value {
    std::string name;
    DWORD type;
    std::string data;

    bool operator==(const Value& o) const { return name == o.name && type == o.type && data == o.data; }
};

struct Key {
    std::string name;
    std::map<std::string, std::unique_ptr<Key>> subKeys;  // by folded name
    std::vector<Value> values;                           // in the order first set

    bool operator==(const Key& o) const
    {
        if (name != o.name || !(values == o.values) || subKeys.size() != o.subKeys.size())
            return false;
        for (auto a = subKeys.begin(), b = o.subKeys.begin(); a != subKeys.end(); ++a, ++b) {
            if (a->first != b->first || !(*a->second == *b->second))
                return false;
        }
        return true;
    }
};

class MemorySink : public regfile::Sink {
public:
    bool OpenKey(const regfile::KeyPath& path) override
    {
        Key* key = &top;
        for (std::string_view name : path) {
            std::unique_ptr<Key>& slot = key->subKeys[Fold(name)];
            if (!slot)
                slot.reset(new Key{std::string(name), {}, {}});
            key = slot.get();
        }
        open_.assign(path.begin(), path.end());
        return true;
    }

    bool DeleteKeyTree(const regfile::KeyPath& path) override
    {
        Key* parent = Find(std::vector<std::string>(path.begin(), path.end() - 1));
        if (parent != nullptr && !path.empty())
            parent->subKeys.erase(Fold(path.back()));
        return true;
    }

    bool SetValue(std::string_view name, DWORD type, std::string_view data) override
    {
        Key* key = Find(open_);
        if (!key)
            return Refuse("a value for no key");
        for (Value& v : key->values) {
            if (Fold(v.name) == Fold(name)) {
                v.type = type;
                v.data = std::string(data);
                return true;
            }
        }
        key->values.push_back({std::string(name), type, std::string(data)});
        return true;
    }

    bool DeleteValue(std::string_view name) override
    {
        Key* key = Find(open_);
        if (!key)
            return Refuse("a value deleted from no key");
        for (auto it = key->values.begin(); it != key->values.end(); ++it) {
            if (Fold(it->name) == Fold(name)) {
                key->values.erase(it);
                break;
            }
        }
        return true;
    }

    std::string Failure() const override { return failure_; }

    Key top;

private:
    Key* Find(const std::vector<std::string>& path) { return FindKey(&top, path); }

    bool Refuse(const char* why)
    {
        failure_ = why;
        return false;
    }

    std::vector<std::string> open_;
    std::string failure_;
};

// Every key below top gets a section, so that keys without values come
// back too.
void WriteKey(regfile::Writer& writer, const Key& key, const std::string& path)
{
    Require(writer.Key(path), "a section is written");
    for (const Value& v : key.values)
        Require(writer.Value(v.name, v.type, v.data), "a value is written");
    for (const auto& sub : key.subKeys)
        WriteKey(writer, *sub.second, path + "\\" + sub.second->name);
}

std::string Export(const Key& top, regfile::Encoding encoding)
{
    std::string text;
    regfile::Writer writer(encoding, [&text](const char* data, size_t size) {
        text.append(data, size);
        return true;
    });
    for (const auto& root : top.subKeys)
        WriteKey(writer, *root.second, root.second->name);
    Require(writer.Finish(), "the file is finished");
    return text;
}

regdb::Database g_db;

int OpenDatabase()
{
    UseFreshStore();
    std::string reason;
    Require(g_db.Open(getenv("TAVRIN_REGISTRY"), regdb::OpenMode::kWrite, &reason) == ERROR_SUCCESS,
            "the fuzz store opens");
    return 0;
}

// Every stored root key stays, empty.
void EmptyDatabase()
{
    Require(g_db.Begin() == ERROR_SUCCESS, "the store takes a change");
    regdb::ForEachStoredRootKey([](const regdb::RootKey& root, size_t) {
        regdb::KeyEntry entry;
        LONG status = g_db.FindKey(regdb::kTopKey, root.storedPath, &entry);
        if (status == ERROR_FILE_NOT_FOUND)
            return true;
        Require(status == ERROR_SUCCESS, "a root key is found");
        bool changed;
        Require(g_db.ClearKey(entry.id, &changed) == ERROR_SUCCESS, "a root key is emptied");
        return true;
    });
    Require(g_db.Commit() == ERROR_SUCCESS, "emptying the store is kept");
}

std::string ExportDatabase()
{
    std::string text;
    regfile::Writer writer(regfile::Encoding::kUtf16, [&text](const char* data, size_t size) {
        text.append(data, size);
        return true;
    });
    Require(storetool::Export(g_db, nullptr, writer) == ERROR_SUCCESS, "the store exports");
    Require(writer.Finish(), "the export is finished");
    return text;
}

void CheckThroughTheStore(std::string_view bytes)
{
    static int opened = OpenDatabase();
    (void)opened;
    EmptyDatabase();
    regfile::ReadError error;
    if (storetool::ImportBytes(g_db, bytes, &error) != ERROR_SUCCESS)
        return;
    std::string first = ExportDatabase();
    EmptyDatabase();
    Require(storetool::ImportBytes(g_db, first, &error) == ERROR_SUCCESS, "an export imports");
    Require(ExportDatabase() == first, "importing an export and exporting again gives the same text");
}

// The bytes handed over a few at a time, as a pipe may: where a read ends
// must not change what is read.
class TricklingSource : public regfile::Source {
public:
    explicit TricklingSource(std::string_view bytes) : bytes_(bytes) {}
    long Read(char* buffer, size_t size) override
    {
        size_t n = std::min({size, bytes_.size(), (size_t)1 + step_++ % 5});
        memcpy(buffer, bytes_.data(), n);
        bytes_.remove_prefix(n);
        return (long)n;
    }

private:
    std::string_view bytes_;
    size_t step_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes((const char*)data, size);
    MemorySink first;
    regfile::ReadError error;
    bool read = regfile::ReadRegFile(bytes, first, &error);
    TricklingSource trickle(bytes);
    MemorySink pieces;
    regfile::ReadError piecesError;
    Require(regfile::ReadRegFile(trickle, pieces, &piecesError) == read && piecesError.line == error.line &&
                piecesError.reason == error.reason && pieces.top == first.top,
            "a file read a few bytes at a time reads the same");
    if (!read)
        return 0;
    Require(error.reason.empty(), "a file that was read leaves no reason");
    CheckThroughTheStore(bytes);

    for (regfile::Encoding encoding : {regfile::Encoding::kUtf8, regfile::Encoding::kUtf16}) {
        std::string written = Export(first.top, encoding);
        MemorySink second;
        Require(regfile::ReadRegFile(written, second, &error), "what the writer wrote reads back");
        Require(second.top == first.top, "what the writer wrote reads back as the same keys and values");
        Require(Export(second.top, encoding) == written, "writing what was read back gives the same text");
    }
    return 0;
}
