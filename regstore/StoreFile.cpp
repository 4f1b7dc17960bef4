/*
 * The rules for the store's file: where it lives, whether this process
 * may change it, and what the file at that path is before SQLite may
 * touch it. A file at the store's path is one of these, and Open makes of
 * it (ProbeStoreFile here looks at the bytes; Connection::CheckSchema at the
 * schema):
 *
 *   missing       no file: reads find the root keys only, empty, and the
 *                 first change makes it and the directories above it
 *   empty         0 bytes, or an SQLite database without tables, as SQLite
 *                 makes a new one: as missing, but the file is there
 *   ours          an SQLite database of kSchemaVersion whose schema text is
 *                 exactly this code's
 *   newer schema  user_version above kSchemaVersion: ERROR_BADDB, "made by
 *                 a newer version of this tool", never written
 *   foreign       not a regular file, a registry editor export, bytes
 *                 without SQLite's header, or an SQLite database of other
 *                 tables: ERROR_BADDB, never written
 *   cut short     shorter than its header, or than the pages its header
 *                 counts, with no journal or log to finish it:
 *                 ERROR_BADDB, "damaged: the database is cut short"
 *   damaged       a header, schema text or first page that is wrong, or a
 *                 side file refused (SideFiles.h): ERROR_BADDB, "damaged: ..."
 */
#include "SqliteStore.h"

#include "SideFiles.h"
#include "StoreFile.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace regdb {

namespace {

const char kDefaultStoreName[] = "/tavrin/registry.db";
const char kHomeDataDir[] = "/.local/share";
// What every SQLite database file begins with.
const char kSqliteMagic[] = "SQLite format 3";  // and its terminating NUL
const size_t kSqliteHeaderSize = 100;

std::string FileKind(mode_t mode)
{
    if (S_ISREG(mode))
        return "not a regular file";
    return std::string(FileKindWords(mode)) + ", not a registry store";
}

// A text export of the registry editor, in any of the encodings it uses.
bool LooksLikeRegText(const unsigned char* bytes, size_t size)
{
    std::string text;
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        for (size_t i = 2; i + 1 < size; i += 2)
            text += bytes[i + 1] == 0 ? (char)bytes[i] : '?';
    } else {
        size_t skip = (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) ? 3 : 0;
        text.assign((const char*)bytes + skip, size - skip);
    }
    return text.compare(0, 36, "Windows Registry Editor Version 5.00") == 0 || text.compare(0, 8, "REGEDIT4") == 0;
}

unsigned ReadBigEndian(const unsigned char* p, size_t n)
{
    unsigned v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::string DirName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

int MakeDirectories(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = DirName(dir);
    if (parent != dir && !MakeDirectories(parent))
        return 0;
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

namespace {

std::string ModeWords(mode_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", (unsigned)(mode & 07777));
    return text;
}

// The first directory from dir up to / that breaks the rule, as the
// refusal; empty when none does. dir is the store's own directory.
std::string JudgeDirectories(const std::string& dir, unsigned owner)
{
    bool own = true;
    for (std::string d = dir;; d = DirName(d)) {
        struct stat st;
        // One that is missing is made by the first change, to the rule;
        // one that cannot be looked at is for the open to report.
        if (stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string why, what;
            bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            if (st.st_uid != 0 && st.st_uid != owner) {
                why = "it belongs to user " + std::to_string((unsigned long)st.st_uid) +
                      ", neither root nor the store's owner";
                what = "give it to root or to the store's owner, or keep the store elsewhere";
            } else if (othersWrite && own) {
                why = "others may write it (mode " + ModeWords(st.st_mode) + ")" +
                      ((st.st_mode & S_ISVTX) ? ", and even when it is sticky anyone may put new files beside the store"
                                              : std::string());
                what = "make it writable by its owner only (chmod go-w " + d +
                       "), or keep the store in a directory of its own";
            } else if (othersWrite && !(st.st_mode & S_ISVTX)) {
                why = "others may write it (mode " + ModeWords(st.st_mode) + ") and so rename what lies below";
                what = "make it writable by its owner only (chmod go-w " + d + ") or sticky (chmod +t " + d + ")";
            }
            if (!why.empty())
                return "bad ownership or modes for directory " + d + ": " + why + "; " + what +
                       " (the store is not used until then)";
        }
        own = false;
        std::string up = DirName(d);
        if (up == d)
            return std::string();
    }
}

}  // namespace

std::string UntrustedDirectory(const std::string& path)
{
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return "the current directory cannot be found (" + std::string(strerror(errno)) + ")";
        absolute = std::string(cwd) + "/" + path;
    }
    unsigned owner = StoreOwner(absolute);
    std::string dir = DirName(absolute);
    std::string refusal = JudgeDirectories(dir, owner);
    if (!refusal.empty())
        return refusal;
    // Where links on the way lead: SQLite opens the file there, and puts
    // its side files beside it.
    char* real = realpath(absolute.c_str(), nullptr);
    std::string realDir;
    if (real) {
        realDir = DirName(real);
    } else {
        real = realpath(dir.c_str(), nullptr);
        if (real)
            realDir = real;
    }
    free(real);
    if (!realDir.empty() && realDir != dir)
        return JudgeDirectories(realDir, owner);
    return std::string();
}

int MakeStoreFile(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? 0 : errno;
    close(fd);
    return 0;
}

// ---------------------------------------------------------------- paths

std::string StorePathFromEnvironment()
{
    const char* path = getenv("TAVRIN_REGISTRY");
    if (path && *path)
        return path;
    // A relative XDG_DATA_HOME is to be ignored.
    const char* data = getenv("XDG_DATA_HOME");
    if (data && data[0] == '/')
        return std::string(data) + kDefaultStoreName;
    const char* home = getenv("HOME");
    if (!home || !*home) {
        struct passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home)
        return std::string();
    return std::string(home) + kHomeDataDir + kDefaultStoreName;
}

bool EnvironmentNamesStore(const std::string& path)
{
    const char* named = getenv("TAVRIN_REGISTRY");
    if (named && *named)
        return path == named;
    return path == StorePathFromEnvironment();
}

int StoreWritable(const std::string& path)
{
    if (path.empty())
        return 0;
    std::string dir = DirName(path);
    if (access(path.c_str(), W_OK) == 0)
        return access(dir.c_str(), W_OK | X_OK) == 0;
    if (errno != ENOENT)
        return 0;
    for (;;) {
        if (access(dir.c_str(), F_OK) == 0)
            return access(dir.c_str(), W_OK | X_OK) == 0;
        if (errno != ENOENT)
            return 0;
        std::string up = DirName(dir);
        if (up == dir)
            return 0;
        dir = up;
    }
}

// Looks at the file before SQLite does. A FIFO or a device is never opened
// for reading in a way that could wait, and a file that is no SQLite
// database is never handed to SQLite, which would take it as empty or make
// it one.
LONG ProbeStoreFile(const std::string& path, bool* exists, std::string* reason)
{
    *exists = false;
    std::string untrusted = UntrustedDirectory(path);
    if (!untrusted.empty()) {
        *reason = untrusted;
        return ERROR_BADDB;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return ERROR_SUCCESS;
        if (errno == ENOTDIR) {
            *reason = "a part of the path is not a directory";
            return ERROR_BADDB;
        }
        // Only a refused right on the file or a directory of its path is
        // the answer of a user without the right; anything else keeps the
        // store from being read, and is no empty registry.
        if (errno == EACCES || errno == EPERM) {
            *reason = "this user may not read it (" + std::string(strerror(errno)) + ")";
            return ERROR_ACCESS_DENIED;
        }
        *reason = "cannot be opened (" + std::string(strerror(errno)) + ")";
        return kErrorRegistryIoFailed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *reason = strerror(errno);
        close(fd);
        return kErrorRegistryIoFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *reason = FileKind(st.st_mode);
        return ERROR_BADDB;
    }
    // Whoever may write the store may name the server that root loads.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        close(fd);
        *reason = "others than its owner may write it (mode " + ModeWords(st.st_mode) +
                  "); it is not used until it is its owner's alone (chmod go-w " + path + " and its -wal and -shm, "
                  "once sure that nobody else wrote them)";
        return ERROR_BADDB;
    }
    unsigned char header[kSqliteHeaderSize];
    size_t got = 0;
    while (got < sizeof header) {
        ssize_t n = read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    *exists = true;
    if (st.st_size == 0)
        return ERROR_SUCCESS;  // what SQLite makes an empty database of
    if (got < sizeof header || memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0) {
        if (LooksLikeRegText(header, got))
            *reason = "a registry editor export, not a store; bring it in with `tavrin-store import`";
        else if (got < sizeof header && memcmp(header, kSqliteMagic, std::min(got, sizeof kSqliteMagic)) == 0)
            *reason = "damaged: the database is cut short";
        else
            *reason = "not a registry store (no SQLite database header)";
        return ERROR_BADDB;
    }
    unsigned pageSize = ReadBigEndian(header + 16, 2);
    if (pageSize == 1)
        pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) {
        *reason = "damaged: the database header is not valid";
        return ERROR_BADDB;
    }
    std::string sideFile = CheckSideFiles(path);
    if (!sideFile.empty()) {
        *reason = sideFile;
        return ERROR_BADDB;
    }
    // While a journal is there the file may be half way through a change
    // that SQLite rolls back on the first read, and while the write-ahead
    // log holds pages a checkpoint may be writing them into the file; only
    // without them is the file whole by itself.
    bool hotJournal = false;
    for (const char* suffix : {kJournalSuffix, kWalSuffix}) {
        struct stat side;
        std::string sidePath = path + suffix;
        hotJournal = hotJournal || (stat(sidePath.c_str(), &side) == 0 && side.st_size > 0);
    }
    unsigned pages = ReadBigEndian(header + 28, 4);
    bool pagesValid = pages > 0 && memcmp(header + 24, header + 92, 4) == 0;
    if (!hotJournal && ((uint64_t)st.st_size % pageSize != 0 ||
                        (pagesValid && (uint64_t)st.st_size < (uint64_t)pages * pageSize))) {
        *reason = "damaged: the database is cut short";
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

int64_t FileModifiedTimeNs(const std::string& path)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return 0;
    return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace regdb
