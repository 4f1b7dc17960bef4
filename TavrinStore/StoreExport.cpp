/*
 * The store, or one branch of it, out through a registry editor file
 * writer: keys in enumeration order, each key's values in creation order,
 * through one TreeWalk per branch, which reads the store mostly front to
 * back and loads nothing whole.
 */
#include "StoreTransfer.h"

#include "WriterThread.h"
#include "lib/regkeys/KeyPath.h"
#include "lib/regkeys/RootKeys.h"

#include <string>
#include <vector>

namespace storetool {

namespace {

// Out is the writer, or what hands its calls on to it (WriterThread).
template <typename Out>
class Exporter {
public:
    Exporter(regdb::Database& db, Out& out) : db_(db), out_(out), walk_(db) {}

    // The section of key (unless skipEmpty and it has no values), then
    // every key below it; path is the key's full name and is given back
    // unchanged.
    LONG Walk(regdb::KeyId key, std::string& path, bool skipEmpty)
    {
        LONG status = Values(key, path, skipEmpty);
        return status == ERROR_SUCCESS ? Below(key, path) : status;
    }

private:
    // The section of every key below key, each followed by the keys below it.
    LONG Below(regdb::KeyId key, std::string& path)
    {
        LONG status = walk_.Begin(key);
        if (status != ERROR_SUCCESS)
            return status;
        regdb::KeyEntry entry;
        const regdb::ValueEntry* value;
        // Where the name of the key at each depth begins in path.
        std::vector<size_t> ends = {path.size()};
        size_t depth;
        while ((status = walk_.NextKey(&entry, &depth)) == ERROR_SUCCESS) {
            ends.resize(depth);
            path.resize(ends.back());
            path += '\\';
            path += entry.name;
            ends.push_back(path.size());
            if (!out_.Key(path))
                return kErrorOutputFailed;
            while ((status = walk_.NextValue(&value)) == ERROR_SUCCESS)
                if (!out_.Value(value->name, value->type, value->data))
                    return kErrorOutputFailed;
            if (status != ERROR_NO_MORE_ITEMS)
                return status;
        }
        path.resize(ends.front());
        return status == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : status;
    }

    LONG Values(regdb::KeyId key, const std::string& path, bool skipEmpty)
    {
        regdb::Cursor values(db_, key, regdb::Cursor::Kind::kValues);
        regdb::ValueEntry value;
        LONG status = values.NextValue(&value);
        if (status == ERROR_NO_MORE_ITEMS && skipEmpty)
            return ERROR_SUCCESS;
        if (!out_.Key(path))
            return kErrorOutputFailed;
        for (; status == ERROR_SUCCESS; status = values.NextValue(&value))
            if (!out_.Value(value.name, value.type, value.data))
                return kErrorOutputFailed;
        return status == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : status;
    }

    regdb::Database& db_;
    Out& out_;
    regdb::TreeWalk walk_;  // one for every branch, ended before the read is
};

template <typename Out>
LONG ExportIn(regdb::Database& db, const BranchName* branch, Out& out)
{
    Exporter<Out> exporter(db, out);
    std::string path;
    if (!branch) {
        LONG status = ERROR_SUCCESS;
        regdb::ForEachStoredRootKey([&](const regdb::RootKey& root, size_t) {
            regdb::KeyEntry entry;
            status = db.FindKey(regdb::kTopKey, root.storedPath, &entry);
            if (status == ERROR_FILE_NOT_FOUND) {
                status = ERROR_SUCCESS;
                return true;
            }
            if (status == ERROR_SUCCESS) {
                path = root.key->name;
                status = exporter.Walk(entry.id, path, true);
            }
            return status == ERROR_SUCCESS;
        });
        return status;
    }

    // The root part of the path given stands for the stored keys above the
    // branch's own names.
    const regdb::RootKey* root = regdb::RootKeyByName(branch->rootName);
    size_t rootNames = regfile::StoredRootPath(root->key->name).size();
    path = root->key->name;
    regdb::KeyId key = regdb::kTopKey;
    for (size_t i = 0; i < branch->path.size(); i++) {
        regdb::KeyEntry entry;
        LONG status = db.FindKey(key, branch->path[i], &entry);
        if (status != ERROR_SUCCESS)
            return status;
        key = entry.id;
        if (i >= rootNames) {
            path += '\\';
            path += entry.name;
        }
    }
    return exporter.Walk(key, path, false);
}

}  // namespace

bool ParseBranch(std::string_view text, BranchName* branch)
{
    size_t slash = text.find('\\');
    const regdb::RootKey* root = regdb::RootKeyByName(text.substr(0, slash));
    if (!root)
        return false;
    branch->rootName = root->key->name;
    branch->path = regfile::StoredRootPath(root->key->name);
    if (slash == std::string_view::npos)
        return true;
    regdb::ForEachKeyName(text.substr(slash + 1), [&](std::string_view name) {
        branch->path.push_back(name);
        return true;
    });
    return true;
}

LONG Export(regdb::Database& db, const BranchName* branch, regfile::Writer& writer, Writing writing)
{
    LONG status = db.BeginRead();
    if (status != ERROR_SUCCESS)
        return status;
    if (writing == Writing::kAlongside) {
        WriterThread thread(writer);
        if (thread.Started()) {
            status = ExportIn(db, branch, thread);
            // Everything read is in the thread's hands: the store's read
            // ends while the last of the text is still being written.
            db.Rollback();
            if (!thread.End() && status == ERROR_SUCCESS)
                status = kErrorOutputFailed;
            if (status == ERROR_SUCCESS && !writer.Finish())
                status = kErrorOutputFailed;
            return status;
        }
    }
    status = ExportIn(db, branch, writer);
    if (status == ERROR_SUCCESS && !writer.Finish())
        status = kErrorOutputFailed;
    db.Rollback();
    return status;
}

}  // namespace storetool
