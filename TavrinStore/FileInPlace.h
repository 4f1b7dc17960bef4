/*
 * A file written whole or not at all: made under a name of its own beside
 * its place, and put in its place by a rename only once it is complete
 * and on the disk. Whatever fails before, the file that was there stays
 * as it was.
 */
#ifndef TAVRIN_STORE_FILEINPLACE_H
#define TAVRIN_STORE_FILEINPLACE_H

#include <string>
#include <vector>

namespace storetool {

class FileInPlace {
public:
    // companions: suffixes of files that a writer of the temporary file
    // may leave beside it, removed with it.
    explicit FileInPlace(std::vector<std::string> companions = {});
    ~FileInPlace();
    FileInPlace(const FileInPlace&) = delete;
    FileInPlace& operator=(const FileInPlace&) = delete;

    // Makes an empty file, readable and writable by this user only, in
    // the directory of path. False with errno set.
    bool Begin(const std::string& path);
    // The file being written.
    const std::string& Temporary() const { return temporary_; }
    // Puts it on the disk and in its place. False with errno set; the
    // temporary file is then removed.
    bool Finish();

private:
    void Remove();

    std::vector<std::string> companions_;
    std::string path_;
    std::string temporary_;
};

}  // namespace storetool

#endif /* TAVRIN_STORE_FILEINPLACE_H */
