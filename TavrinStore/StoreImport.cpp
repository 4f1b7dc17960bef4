/*
 * A registry editor file into the store. The reader hands every change to
 * a sink that makes it in the open transaction; the sink remembers the
 * ids of the last key path it opened, so that a file in the editor's
 * order (a key's sub-keys right after it) costs one keyed lookup per
 * section, whatever the depth. Of each key on that path that this import
 * made it also knows every value, so a new value there takes its place
 * without a look at the others: one statement per value.
 */
#include "StoreTransfer.h"

#include "lib/text/AsciiFold.h"

#include <string>
#include <vector>

namespace storetool {

namespace {

class DatabaseSink : public regfile::Sink {
public:
    DatabaseSink(regdb::Database& db, const std::function<void(size_t)>& passed) : db_(db), passed_(passed) {}

    bool OpenKey(const regfile::KeyPath& path) override
    {
        size_t same = 0;
        while (same < path.size() && same < opened_.size() &&
               asciifold::EqualFolded(path[same], opened_[same].name))
            same++;
        opened_.resize(same);
        regdb::KeyId parent = same ? opened_[same - 1].id : regdb::kTopKey;
        for (size_t i = same; i < path.size(); i++) {
            regdb::KeyId id;
            bool created = false;
            if (!Check(db_.CreateKey(parent, path[i], &id, &created), "making a key"))
                return false;
            opened_.push_back({std::string(path[i]), id, created ? 1 : 0});
            parent = id;
        }
        return true;
    }

    bool DeleteKeyTree(const regfile::KeyPath& path) override
    {
        // The keys remembered from the deleted one down are gone.
        size_t same = 0;
        while (same < path.size() && same < opened_.size() &&
               asciifold::EqualFolded(path[same], opened_[same].name))
            same++;
        if (same == path.size())
            opened_.resize(same - 1);
        regdb::KeyId parent = regdb::kTopKey;
        for (size_t i = 0; i + 1 < path.size(); i++) {
            regdb::KeyEntry entry;
            LONG status = db_.FindKey(parent, path[i], &entry);
            if (status == ERROR_FILE_NOT_FOUND)
                return true;
            if (!Check(status, "finding a key to delete"))
                return false;
            parent = entry.id;
        }
        LONG status = db_.DeleteTree(parent, path.back());
        return status == ERROR_FILE_NOT_FOUND || Check(status, "deleting a key");
    }

    bool SetValue(std::string_view name, DWORD type, std::string_view data) override
    {
        // Into a store that held no values every value is this import's,
        // so one count through the whole file places each new value after
        // its key's others, however often the file comes back to the key:
        // a look at them, without their order's index, would grow with
        // each visit.
        if (db_.ValuesAllNew())
            return Check(db_.SetValueAt(Current(), name, type, data, ++nextOrd_, nullptr), "setting a value");
        if (opened_.empty() || !opened_.back().nextOrd)
            return Check(db_.SetValue(Current(), name, type, data, nullptr), "setting a value");
        // A value set again keeps its place and leaves a gap here, which
        // changes no order.
        return Check(db_.SetValueAt(Current(), name, type, data, opened_.back().nextOrd++, nullptr),
                     "setting a value");
    }

    bool DeleteValue(std::string_view name) override
    {
        LONG status = db_.DeleteValue(Current(), name);
        return status == ERROR_FILE_NOT_FOUND || Check(status, "deleting a value");
    }

    void Passed(size_t bytesRead) override
    {
        if (passed_ && bytesRead - told_ >= kPassedStep) {
            passed_(bytesRead);
            told_ = bytesRead;
        }
    }

    std::string Failure() const override { return failure_; }

    LONG Status() const { return status_; }

private:
    struct Opened {
        std::string name;
        regdb::KeyId id;
        // The key was made by this import, and every value it holds was
        // set through this entry: the place of the next new value. 0 when
        // the key was there before, or was let go of and opened again.
        int64_t nextOrd;
    };

    regdb::KeyId Current() const { return opened_.empty() ? regdb::kTopKey : opened_.back().id; }

    bool Check(LONG status, const char* doing)
    {
        if (status == ERROR_SUCCESS)
            return true;
        status_ = status;
        failure_ = std::string(doing) + ": " + db_.LastError();
        return false;
    }

    // Told in steps this large, not at every section.
    static const size_t kPassedStep = 16 << 20;

    regdb::Database& db_;
    const std::function<void(size_t)>& passed_;
    size_t told_ = 0;
    std::vector<Opened> opened_;  // the key path last opened, from the top
    int64_t nextOrd_ = 0;         // the place of the last value set, while ValuesAllNew()
    LONG status_ = ERROR_SUCCESS;
    std::string failure_;
};

}  // namespace

LONG ImportBytes(regdb::Database& db, std::string_view bytes, regfile::ReadError* error,
                 const std::function<void(size_t)>& passed)
{
    regfile::BytesSource source(bytes);
    return Import(db, source, error, passed);
}

LONG Import(regdb::Database& db, regfile::Source& source, regfile::ReadError* error,
            const std::function<void(size_t)>& passed)
{
    LONG status = db.Begin();
    if (status != ERROR_SUCCESS) {
        error->reason = "starting the change: " + db.LastError();
        return status;
    }
    DatabaseSink sink(db, passed);
    if (!regfile::ReadRegFile(source, sink, error)) {
        db.Rollback();
        if (sink.Status() != ERROR_SUCCESS)
            return sink.Status();
        return error->unreadable ? kErrorUnreadable : kErrorBadFile;
    }
    status = db.Commit();
    if (status != ERROR_SUCCESS) {
        error->line = 0;
        error->reason = "committing the change: " + db.LastError();
    }
    return status;
}

}  // namespace storetool
