/*
 * The command line of tavrin-store, its messages and its exit codes. The
 * store is the one the tool uses: $TAVRIN_REGISTRY or the default path.
 * Every failure is one line on standard error that starts with the
 * command's name; standard output carries only what was asked for.
 */
#include "StoreCommand.h"

#include "FileInPlace.h"
#include "OutputSpool.h"
#include "StoreTransfer.h"

#include "lib/text/StatusWords.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace storetool {

namespace {

namespace fs = std::filesystem;

const char kName[] = "tavrin-store";

const char kUsage[] =
    "Usage: tavrin-store import FILE.reg\n"
    "       tavrin-store export [--utf8] [KEY] [FILE]\n"
    "       tavrin-store check\n"
    "       tavrin-store backup FILE\n"
    "       tavrin-store restore FILE\n"
    "       tavrin-store --help\n"
    "\n"
    "  import  bring a registry editor file (UTF-8, UTF-16LE, REGEDIT4) into the\n"
    "          store, all of it or, when a line does not parse, nothing;\n"
    "          - reads standard input\n"
    "  export  write the store, or the branch under KEY (for example\n"
    "          HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes), as the registry editor\n"
    "          exports it: UTF-16LE, or UTF-8 with --utf8; to FILE, or to\n"
    "          standard output\n"
    "  check   run the store's integrity check and say what it found\n"
    "  backup  copy the store as it stands into FILE, a database of its own,\n"
    "          while other processes go on using it\n"
    "  restore replace what the store holds by what FILE holds (a backup),\n"
    "          in one change, once FILE passed the store's checks\n"
    "\n"
    "The store is $TAVRIN_REGISTRY, else $XDG_DATA_HOME/tavrin/registry.db,\n"
    "else ~/.local/share/tavrin/registry.db.\n";

void Say(const std::string& message)
{
    fprintf(stderr, "%s: %s\n", kName, message.c_str());
}

int UsageError(const std::string& message)
{
    Say(message + " (see tavrin-store --help)");
    return kExitUsage;
}

// The store's failure in words, after "registry store PATH: ".
std::string StoreWords(LONG status, const regdb::Database& db, const std::string& reason)
{
    return reason.empty() ? statuswords::StoreWords((uint32_t)status, db.LastError(), regdb::BusyTimeoutMs()) : reason;
}

int StoreError(const std::string& path, LONG status, const regdb::Database& db, const std::string& reason = "")
{
    Say("registry store " + path + ": " + StoreWords(status, db, reason));
    return kExitStore;
}

// A change that found the store's log held by a reader says so; the
// change itself is made.
void SayHeldLog(const regdb::Database& db)
{
    if (!db.HeldLogNote().empty())
        Say("registry store " + db.Path() + ": " + db.HeldLogNote());
}

// Opens the store of this process in mode; on failure the message is said
// and the exit code returned.
int OpenStore(regdb::Database& db, regdb::OpenMode mode)
{
    std::string path = regdb::StorePathFromEnvironment();
    if (path.empty()) {
        Say("no registry store path: set TAVRIN_REGISTRY or HOME");
        return kExitStore;
    }
    std::string reason;
    LONG status = db.Open(path, mode, &reason);
    if (status != ERROR_SUCCESS)
        return StoreError(path, status, db, reason);
    return kExitOk;
}

// A file read a piece at a time: a regular file, a pipe, a device alike.
class FileSource : public regfile::Source {
public:
    ~FileSource()
    {
        if (fd_ > 0)
            close(fd_);
    }

    // Standard input for "-". False with errno set.
    bool Open(const std::string& path)
    {
        if (path == "-") {
            fd_ = 0;
        } else {
            fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0)
                return false;
        }
        struct stat st;
        if (fstat(fd_, &st) != 0)
            return false;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        return true;
    }

    long Read(char* buffer, size_t size) override
    {
        for (;;) {
            ssize_t n = read(fd_, buffer, size);
            if (n >= 0)
                return (long)n;
            if (errno != EINTR) {
                errno_ = errno;
                return -1;
            }
        }
    }

    std::string Failure() const override { return strerror(errno_); }

private:
    int fd_ = -1;
    int errno_ = 0;
};

int Import(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return UsageError("import takes one file");
    const std::string& file = args[0];
    const std::string name = file == "-" ? std::string("standard input") : file;
    FileSource source;
    if (!source.Open(file)) {
        Say("cannot read " + name + ": " + strerror(errno));
        return kExitFile;
    }
    regdb::Database db;
    int code = OpenStore(db, regdb::OpenMode::kBulkWrite);
    if (code != kExitOk)
        return code;
    regfile::ReadError error;
    LONG status;
    try {
        status = storetool::Import(db, source, &error);
    } catch (const std::bad_alloc&) {
        // The store's transaction ends with the connection, undone.
        std::string path = db.Path();
        db.Close();
        return StoreError(path, ERROR_NOT_ENOUGH_MEMORY, db, "importing " + name + ": out of memory; the store is unchanged");
    }
    if (status == ERROR_SUCCESS) {
        SayHeldLog(db);
        return kExitOk;
    }
    if (status == kErrorUnreadable) {
        Say("cannot read " + name + ": " + error.reason + "; the store is unchanged");
        return kExitFile;
    }
    std::string where = name + (error.line > 0 ? ", line " + std::to_string(error.line) : std::string()) + ": ";
    if (status == kErrorBadFile) {
        Say(where + error.reason + "; the store is unchanged");
        return kExitFile;
    }
    return StoreError(db.Path(), status, db, "importing " + where + error.reason + "; the store is unchanged");
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// The name that path leads to through its symbolic links, whether or not
// a file is there at the end: a dangling link names the file it would make.
std::string Followed(const std::string& path)
{
    std::string name = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        char target[4096];
        ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
        if (n <= 0)
            break;
        std::string to(target, (size_t)n);
        name = to[0] == '/' ? to : (fs::path(name).parent_path() / to).string();
    }
    return name;
}

// The name of the store's own file that path is, or would be once made:
// the store itself or a file SQLite keeps beside it, named or reached
// through links. Empty for any other. Written over, the store would be
// cut short while it is read; made anew, a journal that is none would be
// played back or deleted by the next run.
std::string StoreFileAt(const std::string& path, const std::string& store)
{
    std::error_code ignored;
    fs::path target = fs::weakly_canonical(fs::absolute(Followed(path), ignored), ignored);
    struct stat x;
    bool exists = stat(path.c_str(), &x) == 0;
    auto names = [&](const std::string& own) {
        struct stat y;
        if (exists && stat(own.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino)
            return true;
        return !target.empty() && target == fs::weakly_canonical(fs::absolute(own, ignored), ignored);
    };
    if (names(store))
        return store;
    for (const char* suffix : regdb::kSideFileSuffixes) {
        if (names(store + suffix))
            return store + suffix;
    }
    return std::string();
}

int Export(const std::vector<std::string>& argsIn)
{
    regfile::Encoding encoding = regfile::Encoding::kUtf16;
    std::vector<std::string> args;
    for (const std::string& a : argsIn) {
        if (a == "--utf8")
            encoding = regfile::Encoding::kUtf8;
        else if (a.size() > 1 && a[0] == '-')
            return UsageError("unknown option " + a);
        else
            args.push_back(a);
    }
    if (args.size() > 2)
        return UsageError("export takes at most a key and a file");
    // A lone argument is the key when it begins with a root key's name.
    BranchName branch;
    bool haveBranch = false;
    std::string file;
    if (args.size() == 2) {
        if (!ParseBranch(args[0], &branch))
            return UsageError(args[0] + " does not begin with a root key's name");
        haveBranch = true;
        file = args[1];
    } else if (args.size() == 1) {
        haveBranch = ParseBranch(args[0], &branch);
        if (!haveBranch)
            file = args[0];
    }
    if (file == "-")
        file.clear();

    regdb::Database db;
    int code = OpenStore(db, regdb::OpenMode::kRead);
    if (code != kExitOk)
        return code;
    int fd = 1;
    if (!file.empty()) {
        std::string own = StoreFileAt(file, db.Path());
        if (own == db.Path()) {
            Say("will not write the export over the registry store " + file);
            return kExitFile;
        }
        if (!own.empty()) {
            Say("will not write the export over " + file + ", a file of the registry store " + db.Path());
            return kExitFile;
        }
        fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            Say("cannot write " + file + ": " + strerror(errno));
            return kExitFile;
        }
    }
    // Output that a reader may hold up (a pipe, a terminal) is held until
    // the read of the store has ended, so that no reader of it keeps the
    // store's log from being emptied; a regular file takes it at once.
    struct stat out;
    bool spooled = fstat(fd, &out) != 0 || !S_ISREG(out.st_mode);
    // A file named is emptied just before its first bytes are written
    // rather than when it is opened: emptying a large file takes the
    // system a while (it drops the file's cached pages), and the thread
    // that writes does it while the store is read. Only a regular file
    // has bytes to lose; standard output is the shell's.
    bool emptied = fd == 1 || spooled;
    auto empty = [&] {
        if (emptied)
            return true;
        emptied = true;
        return ftruncate(fd, 0) == 0;
    };
    OutputSpool spool;
    int writeErrno = 0;
    regfile::Writer writer(encoding, [&](const char* data, size_t size) {
        if (spooled ? spool.Write(data, size) : empty() && WriteAll(fd, data, size))
            return true;
        writeErrno = errno;
        return false;
    });
    LONG status = storetool::Export(db, haveBranch ? &branch : nullptr, writer, Writing::kAlongside);
    if (!empty() && status == ERROR_SUCCESS) {
        writeErrno = errno;
        status = kErrorOutputFailed;
    }
    if (spooled && status == ERROR_SUCCESS) {
        db.Close();
        if (!spool.WriteOut(fd)) {
            writeErrno = errno;
            status = kErrorOutputFailed;
        }
    }
    if (!spool.Failure().empty()) {
        Say(spool.Failure());
        return kExitFile;
    }
    if (fd != 1 && close(fd) != 0 && status == ERROR_SUCCESS) {
        writeErrno = errno;
        status = kErrorOutputFailed;
    }
    if (status == ERROR_SUCCESS)
        return kExitOk;
    if (status == kErrorOutputFailed) {
        Say("cannot write " + (file.empty() ? std::string("standard output") : file) + ": " +
            strerror(writeErrno ? writeErrno : EIO));
        return kExitFile;
    }
    if (status == ERROR_FILE_NOT_FOUND && haveBranch) {
        Say("no key " + args[0] + " in the registry store " + db.Path());
        return kExitFile;
    }
    return StoreError(db.Path(), status, db);
}

int Check(const std::vector<std::string>& args)
{
    if (!args.empty())
        return UsageError("check takes no arguments");
    regdb::Database db;
    int code = OpenStore(db, regdb::OpenMode::kRead);
    if (code != kExitOk)
        return code;
    if (!db.Exists()) {
        printf("%s: no store yet, an empty registry\n", db.Path().c_str());
        return kExitOk;
    }
    std::string text;
    LONG status = db.IntegrityCheck(&text);
    if (status != ERROR_SUCCESS)
        return StoreError(db.Path(), status, db);
    if (text == "ok") {
        printf("%s: ok\n", db.Path().c_str());
        return kExitOk;
    }
    for (char& c : text)
        if (c == '\n')
            c = ';';
    return StoreError(db.Path(), ERROR_BADDB, db, "integrity check failed: " + text);
}

// The message for a FILE that is the store's own, or empty: written over
// or read back, the store would be cut short or copied into itself.
std::string OwnFileRefusal(const std::string& file, const std::string& store, const std::string& doing)
{
    std::string own = StoreFileAt(file, store);
    if (own.empty())
        return std::string();
    if (own == store)
        return "will not " + doing + " the registry store " + file;
    return "will not " + doing + " " + file + ", a file of the registry store " + store;
}

int Backup(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return UsageError("backup takes one file");
    const std::string& file = args[0];
    regdb::Database db;
    int code = OpenStore(db, regdb::OpenMode::kRead);
    if (code != kExitOk)
        return code;
    std::string refusal = OwnFileRefusal(file, db.Path(), "write the backup over");
    if (!refusal.empty()) {
        Say(refusal);
        return kExitFile;
    }
    if (!db.IsStore())
        return StoreError(db.Path(), ERROR_FILE_NOT_FOUND, db, "no store yet, nothing to back up");
    // A journal or a log beside FILE would be played over the backup by
    // the first process that opens it.
    for (const char* suffix : {regdb::kJournalSuffix, regdb::kWalSuffix}) {
        struct stat st;
        if (lstat((file + suffix).c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0)) {
            Say("will not write the backup to " + file + ": " + file + suffix +
                " beside it would be taken for a part of it (remove it first)");
            return kExitFile;
        }
    }
    FileInPlace copy({regdb::kSideFileSuffixes[0], regdb::kSideFileSuffixes[1], regdb::kSideFileSuffixes[2]});
    if (!copy.Begin(file)) {
        Say("cannot write " + file + ": " + strerror(errno));
        return kExitFile;
    }
    LONG status = db.BackupTo(copy.Temporary());
    if (status == ERROR_BADDB || status == regdb::kErrorRegistryBusy || status == ERROR_NOT_ENOUGH_MEMORY)
        return StoreError(db.Path(), status, db, "backing up to " + file + ": " + db.LastError() + "; " + file +
                                                     " is as it was");
    if (status != ERROR_SUCCESS) {
        Say("cannot write " + file + ": " + db.LastError() + "; it is as it was");
        return kExitFile;
    }
    if (!copy.Finish()) {
        Say("cannot write " + file + ": " + strerror(errno) + "; it is as it was");
        return kExitFile;
    }
    return kExitOk;
}

int Restore(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return UsageError("restore takes one file");
    const std::string& file = args[0];
    std::string path = regdb::StorePathFromEnvironment();
    if (path.empty()) {
        Say("no registry store path: set TAVRIN_REGISTRY or HOME");
        return kExitStore;
    }
    std::string refusal = OwnFileRefusal(file, path, "restore from");
    if (!refusal.empty()) {
        Say(refusal);
        return kExitFile;
    }
    // The source is a store by every rule the store's own file must pass,
    // and passes the integrity check, before anything is replaced.
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        Say("cannot read " + file + ": " + strerror(errno));
        return kExitFile;
    }
    regdb::Database source;
    std::string reason;
    LONG status = source.Open(file, regdb::OpenMode::kRead, &reason);
    std::string text;
    if (status == ERROR_SUCCESS && !source.IsStore())
        reason = "it holds no registry store";
    else if (status == ERROR_SUCCESS && (status = source.IntegrityCheck(&text)) == ERROR_SUCCESS && text != "ok")
        reason = "its integrity check failed: " + text;
    else if (status != ERROR_SUCCESS && reason.empty())
        reason = StoreWords(status, source, reason);
    if (!reason.empty()) {
        for (char& c : reason)
            if (c == '\n')
                c = ';';
        Say("cannot restore from " + file + ": " + reason + "; the registry store is unchanged");
        return kExitFile;
    }
    regdb::Database db;
    int code = OpenStore(db, regdb::OpenMode::kWrite);
    if (code != kExitOk)
        return code;
    status = db.RestoreFrom(source);
    if (status != ERROR_SUCCESS)
        return StoreError(db.Path(), status, db, "restoring from " + file + ": " + StoreWords(status, db, "") +
                                                     "; the store is unchanged");
    SayHeldLog(db);
    return kExitOk;
}

}  // namespace

namespace {

int Run(int argc, char** argv)
{
    if (argc < 2)
        return UsageError("no command given");
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h") {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "import")
        return Import(args);
    if (command == "export")
        return Export(args);
    if (command == "check")
        return Check(args);
    if (command == "backup")
        return Backup(args);
    if (command == "restore")
        return Restore(args);
    return UsageError("unknown command " + command);
}

}  // namespace

// No exception leaves the command: one that was not caught where it arose
// is said like any other failure. The store is left as it was, as any
// transaction still open ends undone with its connection.
int RunStoreCommand(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        Say("out of memory");
    } catch (const std::exception& e) {
        Say(e.what());
    }
    return kExitStore;
}

}  // namespace storetool
