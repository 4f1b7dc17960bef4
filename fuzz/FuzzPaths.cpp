/*
 * Splitting and joining of file paths, and the two names the tool makes of
 * a file argument, against the rules they follow, worked out here a second
 * way: a drive is the first two characters when the second is ":", the
 * directory runs to the last "\\" or "/", the extension from the last "."
 * after it, and each part keeps at most 255 characters. The native build
 * has no double-byte code page, so every byte is a character.
 */
#include "Tavrin/Tavrin.h"

#include "FuzzSupport.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

const size_t kPartMax = TAVRIN_PART_SIZE - 1;

struct Parts {
    std::string drive, dir, name, ext;
};

std::string Cut(const std::string& part)
{
    return part.substr(0, kPartMax);
}

// The parts as the rules give them, each cut to what a part array holds.
Parts ExpectedParts(const std::string& path)
{
    Parts p;
    std::string rest = path;
    if (path.size() >= 2 && path[1] == ':') {
        p.drive = path.substr(0, 2);
        rest = path.substr(2);
    }
    size_t separator = rest.find_last_of("\\/");
    std::string file = rest;
    if (separator != std::string::npos) {
        p.dir = rest.substr(0, separator + 1);
        file = rest.substr(separator + 1);
    }
    size_t dot = file.rfind('.');
    if (dot != std::string::npos) {
        p.name = file.substr(0, dot);
        p.ext = file.substr(dot);
    } else {
        p.name = file;
    }
    return {Cut(p.drive), Cut(p.dir), Cut(p.name), Cut(p.ext)};
}

bool Terminated(const char* part)
{
    return memchr(part, '\0', TAVRIN_PART_SIZE) != nullptr;
}

void CheckSplit(const std::string& path, const PathParts& got)
{
    Require(Terminated(got.drive) && Terminated(got.dir) && Terminated(got.name) && Terminated(got.ext),
            "every part is terminated within its array");
    Parts want = ExpectedParts(path);
    Require(want.drive == got.drive, "drive: the first two characters when the second is ':'");
    Require(want.dir == got.dir, "directory: up to and including the last separator");
    Require(want.name == got.name, "name: what lies between the directory and the last '.'");
    Require(want.ext == got.ext, "extension: from the last '.' after the directory");
}

std::string Join(const PathParts& parts)
{
    char joined[TAVRIN_TEXT_SIZE];
    memset(joined, 'J', sizeof joined);
    JoinPath(joined, sizeof joined, &parts);
    Require(memchr(joined, '\0', sizeof joined) != nullptr, "a join is terminated");
    return joined;
}

// The joining rule on its own: separator and dot are added only where the
// parts lack them.
void CheckJoinOfArbitraryParts(const PathParts& parts)
{
    std::string want;
    if (parts.drive[0] != '\0')
        want += std::string(1, parts.drive[0]) + ":";
    std::string dir = parts.dir;
    if (!dir.empty()) {
        want += dir;
        if (dir.back() != '\\' && dir.back() != '/')
            want += kPlatformDirSeparator;
    }
    want += parts.name;
    std::string ext = parts.ext;
    if (!ext.empty())
        want += (ext[0] == '.' ? "" : ".") + ext;
    Require(Join(parts) == want, "a join is drive letter and ':', directory and separator, name, dot and extension");
}

void CheckFullPathAndOleName(const std::string& path, const PathParts& split)
{
    char full[TAVRIN_TEXT_SIZE];
    memset(full, 'F', sizeof full);
    MakeFullPath(full, sizeof full, path.c_str());
    Require(memchr(full, '\0', sizeof full) != nullptr, "a full path is terminated");

    std::string want;
    if (split.dir[0] != '\0') {
        want = Join(split);
    } else {
        // The drive goes; the current directory comes in when it fits.
        char cwd[TAVRIN_PART_SIZE + 1];
        DWORD len = GetCurrentDirectoryA(sizeof cwd, cwd);
        PathParts parts = split;
        parts.drive[0] = '\0';
        parts.dir[0] = '\0';
        if (len > 0 && len <= kPartMax)
            memcpy(parts.dir, cwd, len + 1);
        want = Join(parts);
    }
    Require(want == full, "a full path keeps a given directory and otherwise takes the current one");

    char oleName[TAVRIN_TEXT_SIZE];
    memset(oleName, 'O', sizeof oleName);
    MakeOleName(oleName, sizeof oleName, path.c_str());
    Require(strcmp(oleName, split.name) == 0, "the object name is the name part");
}

// The parts of a path that had none cut join back into the path itself.
void CheckRoundTrip(const std::string& path, const PathParts& split)
{
    Parts uncut = ExpectedParts(path);
    size_t parts = uncut.drive.size() + uncut.dir.size() + uncut.name.size() + uncut.ext.size();
    if (parts == path.size())
        Require(Join(split) == path, "split then join gives the path back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One path up to the first NUL; what follows it, split in three at the
    // next NULs, serves as the parts of an arbitrary join.
    std::string input((const char*)data, size);
    std::string path = input.substr(0, input.find('\0'));

    PathParts split;
    memset(&split, 'S', sizeof split);
    SplitPath(path.c_str(), &split);
    CheckSplit(path, split);
    CheckRoundTrip(path, split);
    CheckFullPathAndOleName(path, split);

    PathParts arbitrary;
    char* fields[4] = {arbitrary.drive, arbitrary.dir, arbitrary.name, arbitrary.ext};
    size_t at = path.size() + 1;
    for (char* field : fields) {
        std::string piece;
        if (at < input.size()) {
            size_t end = input.find('\0', at);
            piece = Cut(input.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? input.size() : end + 1;
        }
        memcpy(field, piece.c_str(), piece.size() + 1);
    }
    CheckJoinOfArbitraryParts(arbitrary);
    return 0;
}
