/*
 * The command line of tavrin-store, its messages and its exit codes. The
 * store is the one the tool uses: $TAVRIN_REGISTRY or the default path.
 * Every failure is one line on standard error that starts with the
 * command's name; standard output carries only what was asked for.
 */
#include "StoreCommand.h"

#include "StoreTransfer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace storetool {

namespace {

const char kName[] = "tavrin-store";

const char kUsage[] =
    "Usage: tavrin-store import FILE.reg\n"
    "       tavrin-store export [--utf8] [KEY] [FILE]\n"
    "       tavrin-store check\n"
    "       tavrin-store --help\n"
    "\n"
    "  import  bring a registry editor file (UTF-8, UTF-16LE, REGEDIT4) into the\n"
    "          store, all of it or, when a line does not parse, nothing\n"
    "  export  write the store, or the branch under KEY (for example\n"
    "          HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes), as the registry editor\n"
    "          exports it: UTF-16LE, or UTF-8 with --utf8; to FILE, or to\n"
    "          standard output\n"
    "  check   run the store's integrity check and say what it found\n"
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
    if (!reason.empty())
        return reason;
    switch (status) {
    case ERROR_ACCESS_DENIED:
        return "this user may not change it";
    case regdb::kErrorRegistryBusy:
        return "another process held it longer than the wait allows";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "out of memory";
    default:
        break;
    }
    if (!db.LastError().empty())
        return db.LastError();
    return "error " + std::to_string((long)status);
}

int StoreError(const std::string& path, LONG status, const regdb::Database& db, const std::string& reason = "")
{
    Say("registry store " + path + ": " + StoreWords(status, db, reason));
    return kExitStore;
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

// A file's bytes, mapped when it is a regular file and read otherwise.
class FileBytes {
public:
    ~FileBytes()
    {
        if (map_)
            munmap(map_, size_);
    }

    // False with errno set.
    bool Load(const std::string& path)
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st;
        bool ok = fstat(fd, &st) == 0;
        if (ok && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            ok = false;
        } else if (ok && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map == MAP_FAILED) {
                ok = false;
            } else {
                map_ = map;
                size_ = (size_t)st.st_size;
                madvise(map_, size_, MADV_SEQUENTIAL);
            }
        } else if (ok) {
            ok = ReadAll(fd);
        }
        int saved = errno;
        close(fd);
        errno = saved;
        return ok;
    }

    // The caller is done with the first bytes: a mapped file's pages
    // before them leave this process's memory (read again from the file,
    // should they be touched after all). The rest stays as it is.
    void Passed(size_t bytes)
    {
        if (!map_)
            return;
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t end = std::min(bytes, size_) / page * page;
        if (end > dropped_) {
            madvise((char*)map_ + dropped_, end - dropped_, MADV_DONTNEED);
            dropped_ = end;
        }
    }

    std::string_view View() const
    {
        return map_ ? std::string_view((const char*)map_, size_) : std::string_view(read_);
    }

private:
    bool ReadAll(int fd)
    {
        char chunk[1 << 16];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            read_.append(chunk, (size_t)n);
        }
    }

    void* map_ = nullptr;
    size_t size_ = 0;
    size_t dropped_ = 0;  // the mapping's first bytes given back
    std::string read_;
};

int Import(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return UsageError("import takes one file");
    const std::string& file = args[0];
    FileBytes bytes;
    if (!bytes.Load(file)) {
        Say("cannot read " + file + ": " + strerror(errno));
        return kExitFile;
    }
    regdb::Database db;
    int code = OpenStore(db, regdb::OpenMode::kBulkWrite);
    if (code != kExitOk)
        return code;
    regfile::ReadError error;
    // A file of hundreds of MiB need not stay in memory behind the reader.
    LONG status = ImportBytes(db, bytes.View(), &error, [&bytes](size_t done) { bytes.Passed(done); });
    if (status == ERROR_SUCCESS)
        return kExitOk;
    std::string where = file + (error.line > 0 ? ", line " + std::to_string(error.line) : std::string()) + ": ";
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

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat x, y;
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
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
        // Writing over the store would cut it short while it is being read.
        if (SameFile(file, db.Path())) {
            Say("will not write the export over the registry store " + file);
            return kExitFile;
        }
        fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            Say("cannot write " + file + ": " + strerror(errno));
            return kExitFile;
        }
    }
    int writeErrno = 0;
    regfile::Writer writer(encoding, [&](const char* data, size_t size) {
        if (WriteAll(fd, data, size))
            return true;
        writeErrno = errno;
        return false;
    });
    LONG status = storetool::Export(db, haveBranch ? &branch : nullptr, writer);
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

}  // namespace

int RunStoreCommand(int argc, char** argv)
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
    return UsageError("unknown command " + command);
}

}  // namespace storetool
