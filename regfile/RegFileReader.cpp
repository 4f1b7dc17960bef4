/*
 * Reading a registry editor file into a Sink. The file is read in one
 * pass, a line at a time, and nothing is looked up here: every change goes
 * to the sink as the file states it, so the time a file takes is the time
 * its lines take in the store.
 */
#include "RegFile.h"

#include "lib/regkeys/KeyPath.h"
#include "RegText.h"
#include "lib/regkeys/RootKeys.h"

#include "lib/text/AsciiFold.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

namespace regfile {

const char kHeader5[] = "Windows Registry Editor Version 5.00";
const char kHeader4[] = "REGEDIT4";

namespace {

std::string_view TrimLeft(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        i++;
    return s.substr(i);
}

std::string_view TrimRight(std::string_view s)
{
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t'))
        n--;
    return s.substr(0, n);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A number of 1 to 8 hex digits that is all of s.
bool ParseHexNumber(std::string_view s, DWORD* out)
{
    if (s.empty() || s.size() > 8)
        return false;
    DWORD v = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0)
            return false;
        v = (v << 4) | (DWORD)d;
    }
    *out = v;
    return true;
}

// Appends the bytes of "xx,xx,..." to out: blanks are allowed around each
// byte, and one comma may end the list.
bool ParseHexBytes(std::string_view list, std::string* out)
{
    list = TrimRight(TrimLeft(list));
    if (list.empty())
        return true;
    if (list.back() == ',')
        list.remove_suffix(1);
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        size_t end = comma == std::string_view::npos ? list.size() : comma;
        std::string_view item = TrimRight(TrimLeft(list.substr(start, end - start)));
        DWORD v;
        if (item.size() > 2 || !ParseHexNumber(item, &v))
            return false;
        out->push_back((char)v);
        if (comma == std::string_view::npos)
            return true;
        start = comma + 1;
    }
}

// Reads the quoted text that starts at s[*pos] (a '"'); *pos ends past the
// closing quote.
bool ParseQuoted(std::string_view s, size_t* pos, std::string* out)
{
    out->clear();
    size_t i = *pos + 1;
    for (;;) {
        size_t stop = i;
        while (stop < s.size() && s[stop] != '"' && s[stop] != '\\')
            stop++;
        if (stop == s.size())
            return false;
        out->append(s.data() + i, stop - i);
        i = stop + 1;
        if (s[stop] == '"') {
            *pos = i;
            return true;
        }
        if (i >= s.size()) {
            out->push_back('\\');
            continue;
        }
        char e = s[i++];
        switch (e) {
        case '\\':
        case '"':
            out->push_back(e);
            break;
        case 'n':
            out->push_back('\n');
            break;
        case 'r':
            out->push_back('\r');
            break;
        default:  // not an escape: both characters stand
            out->push_back('\\');
            out->push_back(e);
            break;
        }
    }
}

bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Bytes asked of the source at a time.
const size_t kReadPiece = 1 << 20;

// What stopped Lines::Next short of a line.
enum class Trouble {
    kNone,        // the end of the file
    kBadText,     // a UTF-16 line holds a lone surrogate that stands for no byte
    kTooLong,     // a line runs past the limit
    kUnreadable,  // the source failed
};

// Bytes read ahead of the reader. A std::string would fill each piece
// with zeros before the read writes over them.
class ReadBuffer {
public:
    ReadBuffer() : data_(new char[kReadPiece]), capacity_(kReadPiece) {}

    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    char operator[](size_t i) const { return data_[i]; }

    void DropFront(size_t n)
    {
        memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }

    // Room for n bytes after size(); Took() tells how many were written.
    char* Room(size_t n)
    {
        if (size_ + n > capacity_) {
            size_t capacity = std::max(size_ + n, capacity_ * 2);
            std::unique_ptr<char[]> data(new char[capacity]);
            memcpy(data.get(), data_.get(), size_);
            data_.swap(data);
            capacity_ = capacity;
        }
        return data_.get() + size_;
    }
    void Took(size_t n) { size_ += n; }

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_;
    size_t size_ = 0;
};

// The lines of a file as 8-bit text, without their line ends, read from
// the source a piece at a time: no more of the file is held than the line
// at hand and one piece after it.
class Lines {
public:
    explicit Lines(Source& source) : source_(source) {}

    // Reads the byte-order mark, if any. False when the source failed.
    bool Start()
    {
        while (!eof_ && buffer_.size() - pos_ < 3)
            if (!Fill())
                return false;
        std::string_view head(buffer_.data() + pos_, std::min<size_t>(buffer_.size() - pos_, 3));
        if (head.size() >= 2 && (unsigned char)head[0] == 0xFF && (unsigned char)head[1] == 0xFE) {
            wide_ = true;
            pos_ += 2;
        } else if (head == "\xEF\xBB\xBF") {
            pos_ += 3;
        }
        return true;
    }

    // Lines longer than this many bytes of the file are refused.
    void SetLimit(size_t bytes) { limit_ = bytes; }

    // The next line in *line, valid until the next call. False at the end,
    // or with *trouble telling what else stopped it.
    bool Next(std::string_view* line, Trouble* trouble)
    {
        *trouble = Trouble::kNone;
        size_t end;
        for (;;) {
            end = FindEnd();
            if (end != std::string::npos || eof_)
                break;
            if (buffer_.size() - pos_ > limit_) {
                number_++;
                *trouble = Trouble::kTooLong;
                return false;
            }
            if (!Fill()) {
                *trouble = Trouble::kUnreadable;
                return false;
            }
        }
        if (pos_ >= buffer_.size())
            return false;
        number_++;
        size_t stop = end == std::string::npos ? buffer_.size() : end;
        if (stop - pos_ > limit_) {
            *trouble = Trouble::kTooLong;
            return false;
        }
        std::string_view l;
        if (wide_) {
            wideLine_.clear();
            if (!regtext::AppendNarrow(wideLine_, buffer_.data() + pos_, stop - pos_, nullptr)) {
                *trouble = Trouble::kBadText;
                return false;
            }
            l = wideLine_;
        } else {
            l = std::string_view(buffer_.data() + pos_, stop - pos_);
        }
        pos_ = end == std::string::npos ? buffer_.size() : end + (wide_ ? 2 : 1);
        scan_ = pos_;
        if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        *line = l;
        return true;
    }

    // Passes over the empty lines (bare LFs) that follow, without a call
    // each: sections are set apart by them, and a file may hold many.
    void SkipEmptyLines()
    {
        while (!wide_) {
            size_t i = pos_;
            while (i < buffer_.size() && buffer_[i] == '\n')
                i++;
            number_ += (int64_t)(i - pos_);
            pos_ = i;
            scan_ = std::max(scan_, pos_);
            // A failed read shows at the next line.
            if (pos_ < buffer_.size() || eof_ || !Fill())
                return;
        }
    }

    int64_t Number() const { return number_; }
    // Bytes of the file before the next line, the byte-order mark counted.
    size_t Offset() const { return dropped_ + pos_; }
    const std::string& Failure() const { return failure_; }

private:
    // Where the line at pos_ ends in the buffer (its LF), or npos when the
    // buffer holds no end of it yet.
    size_t FindEnd()
    {
        if (!wide_) {
            const void* nl = memchr(buffer_.data() + scan_, '\n', buffer_.size() - scan_);
            if (nl)
                return (size_t)((const char*)nl - buffer_.data());
            scan_ = buffer_.size();
            return std::string::npos;
        }
        size_t i = scan_;
        for (; i + 1 < buffer_.size(); i += 2)
            if (buffer_[i] == '\n' && buffer_[i + 1] == '\0')
                return i;
        scan_ = i;
        return std::string::npos;
    }

    // Reads the next piece after what the buffer holds, first letting go
    // of the lines already given. False when the source failed.
    bool Fill()
    {
        if (pos_ > 0) {
            buffer_.DropFront(pos_);
            dropped_ += pos_;
            scan_ -= pos_;
            pos_ = 0;
        }
        long n = source_.Read(buffer_.Room(kReadPiece), kReadPiece);
        buffer_.Took(n > 0 ? (size_t)n : 0);
        if (n < 0) {
            failure_ = source_.Failure();
            return false;
        }
        if (n == 0)
            eof_ = true;
        return true;
    }

    Source& source_;
    ReadBuffer buffer_;      // bytes read and not yet let go of
    size_t pos_ = 0;         // in buffer_: where the next line begins
    size_t scan_ = 0;        // in buffer_: how far no line end was found
    size_t dropped_ = 0;     // bytes of the file before buffer_
    size_t limit_ = kMaxLineBytes;
    bool eof_ = false;
    bool wide_ = false;
    int64_t number_ = 0;
    std::string wideLine_;   // a UTF-16 line as 8-bit text
    std::string failure_;
};

// Whether path names a stored root key, or the key that HKEY_CLASSES_ROOT shows.
bool IsRootPath(const KeyPath& path)
{
    if (path.size() == 1)
        return true;
    KeyPath classes = StoredRootPath("HKEY_CLASSES_ROOT");
    if (path.size() != classes.size())
        return false;
    for (size_t i = 0; i < path.size(); i++)
        if (!asciifold::EqualFolded(path[i], classes[i]))
            return false;
    return true;
}

const char kBadText[] = "UTF-16 text holds a lone surrogate that stands for no byte";

class Reader {
public:
    Reader(Source& source, Sink& sink, ReadError* error) : lines_(source), sink_(sink), error_(error) {}

    bool Run();

private:
    bool Fail(int64_t line, std::string reason);
    bool SinkFailed(int64_t line);
    // What stopped the lines short: true at the end of the file.
    bool Stopped(Trouble trouble);
    // A file whose first line is blank holds nothing but blank lines.
    bool OnlyBlanks();
    bool Section(std::string_view line);
    bool ValueLine(std::string_view line);
    // Splits a section's path into stored names in path_.
    bool ParsePath(std::string_view text);

    Lines lines_;
    Sink& sink_;
    ReadError* error_;
    bool unicode_ = true;     // version 5: string types in hex are UTF-16LE
    bool inSection_ = false;  // a section has begun
    bool haveKey_ = false;    // values go to a key; not in a deleting section
    KeyPath path_;
    std::string lastRootText_;  // the root name of the last section, as written
    KeyPath lastRootPath_;      // what it stands for
    std::string name_, data_, list_;  // reused from line to line
};

bool Reader::Fail(int64_t line, std::string reason)
{
    error_->line = line;
    error_->reason = std::move(reason);
    return false;
}

bool Reader::SinkFailed(int64_t line)
{
    return Fail(line, "the store did not take it: " + sink_.Failure());
}

bool Reader::Stopped(Trouble trouble)
{
    switch (trouble) {
    case Trouble::kNone:
        return true;
    case Trouble::kBadText:
        return Fail(lines_.Number(), kBadText);
    case Trouble::kTooLong:
        return Fail(lines_.Number(), "line longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB");
    case Trouble::kUnreadable:
        error_->unreadable = true;
        return Fail(0, lines_.Failure());
    }
    return false;
}

bool IsBlank(std::string_view line)
{
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool Reader::OnlyBlanks()
{
    std::string_view line;
    Trouble trouble;
    while (lines_.Next(&line, &trouble))
        if (!IsBlank(line))
            return Fail(1, "not a registry file");
    if (trouble == Trouble::kUnreadable)
        return Stopped(trouble);
    return trouble == Trouble::kNone || Fail(1, "not a registry file");
}

bool Reader::Run()
{
    if (!lines_.Start())
        return Stopped(Trouble::kUnreadable);
    std::string_view line;
    Trouble trouble;
    // Whatever a file that is no registry file holds, its first line tells.
    lines_.SetLimit(kMaxFirstLineBytes);
    if (!lines_.Next(&line, &trouble))
        return trouble == Trouble::kTooLong ? Fail(1, "not a registry file") : Stopped(trouble);
    lines_.SetLimit(kMaxLineBytes);
    if (IsBlank(line))
        return OnlyBlanks();
    line = TrimRight(line);
    if (line == kHeader5)
        unicode_ = true;
    else if (line == kHeader4)
        unicode_ = false;
    else
        return Fail(lines_.Number(), "not a registry file");

    for (size_t at = lines_.Offset(); lines_.Next(&line, &trouble); at = lines_.Offset()) {
        std::string_view s = TrimLeft(line);
        if (s.empty())
            lines_.SkipEmptyLines();
        if (TrimRight(s).empty() || s[0] == ';')
            continue;
        if (s[0] == '[')
            sink_.Passed(at);
        if (!(s[0] == '[' ? Section(s) : ValueLine(s)))
            return false;
    }
    return Stopped(trouble);
}

bool Reader::ParsePath(std::string_view text)
{
    size_t slash = text.find('\\');
    // Sections of one file mostly share their root: it is looked up once.
    std::string_view rootText = text.substr(0, slash);
    if (rootText != lastRootText_) {
        lastRootText_.assign(rootText.data(), rootText.size());
        lastRootPath_ = StoredRootPath(rootText);
    }
    path_.assign(lastRootPath_.begin(), lastRootPath_.end());
    if (path_.empty())
        return Fail(lines_.Number(), "unknown root key");
    if (slash == std::string_view::npos)
        return true;
    const char* failure = nullptr;
    regdb::ForEachKeyName(text.substr(slash + 1), [&](std::string_view name) {
        if (name.size() > kMaxKeyNameLength)
            failure = "key name longer than 255 characters";
        else if (name.find('\0') != std::string_view::npos)
            failure = "key name holds a NUL";
        // The stored root's own name is the first of path_: levels count below it.
        else if (path_.size() > kMaxKeyDepth)
            failure = "key path too deep";
        else
            path_.push_back(name);
        return failure == nullptr;
    });
    if (failure)
        return Fail(lines_.Number(), failure);
    return true;
}

bool Reader::Section(std::string_view line)
{
    size_t close = line.rfind(']');
    if (close == std::string_view::npos)
        return Fail(lines_.Number(), "section without ']'");
    std::string_view text = line.substr(1, close - 1);
    bool deleting = !text.empty() && text[0] == '-';
    if (deleting)
        text.remove_prefix(1);
    inSection_ = true;
    haveKey_ = false;
    if (!ParsePath(text))
        return false;
    if (!deleting) {
        if (!sink_.OpenKey(path_))
            return SinkFailed(lines_.Number());
        haveKey_ = true;
        return true;
    }
    // No export of the editor deletes a root key, which the registry
    // keeps whatever it is asked; such a line is a fault of the file.
    if (IsRootPath(path_))
        return Fail(lines_.Number(), "a root key cannot be deleted");
    if (!sink_.DeleteKeyTree(path_))
        return SinkFailed(lines_.Number());
    return true;
}

bool Reader::ValueLine(std::string_view line)
{
    const int64_t startLine = lines_.Number();
    size_t pos;
    name_.clear();
    if (line[0] == '@') {
        pos = 1;
    } else if (line[0] == '"') {
        pos = 0;
        if (!ParseQuoted(line, &pos, &name_))
            return Fail(startLine, "unterminated value name");
    } else {
        return Fail(startLine, "neither a section nor a value");
    }
    if (name_.find('\0') != std::string::npos)
        return Fail(startLine, "value name holds a NUL");
    std::string_view rest = TrimLeft(line.substr(pos));
    if (rest.empty() || rest[0] != '=')
        return Fail(startLine, "'=' expected after the value name");
    rest = TrimLeft(rest.substr(1));
    if (!inSection_)
        return Fail(startLine, "value outside any section");

    data_.clear();
    DWORD type;
    if (!rest.empty() && rest[0] == '"') {
        size_t end = 0;
        if (!ParseQuoted(rest, &end, &data_))
            return Fail(startLine, "unterminated string");
        if (!TrimRight(rest.substr(end)).empty())
            return Fail(startLine, "text after the string");
        data_.push_back('\0');
        type = REG_SZ;
    } else if (TrimRight(rest) == "-") {
        if (haveKey_ && !sink_.DeleteValue(name_))
            return SinkFailed(startLine);
        return true;
    } else if (rest.substr(0, 6) == "dword:") {
        DWORD v;
        if (!ParseHexNumber(TrimRight(rest.substr(6)), &v))
            return Fail(startLine, "bad dword");
        for (int i = 0; i < 4; i++)
            data_.push_back((char)((v >> (8 * i)) & 0xFF));
        type = REG_DWORD;
    } else if (rest.substr(0, 3) == "hex") {
        std::string_view after = rest.substr(3);
        type = REG_BINARY;
        if (!after.empty() && after[0] == '(') {
            size_t close = after.find(')');
            if (close == std::string_view::npos || !ParseHexNumber(after.substr(1, close - 1), &type))
                return Fail(startLine, "bad hex type");
            after = after.substr(close + 1);
        }
        if (after.empty() || after[0] != ':')
            return Fail(startLine, "':' expected after hex");
        // Each line's bytes are taken before the next line replaces its text.
        std::string_view piece = TrimRight(after.substr(1));
        list_.clear();
        for (;;) {
            bool more = !piece.empty() && piece.back() == '\\';
            if (more)
                piece.remove_suffix(1);
            if (!ParseHexBytes(piece, &list_))
                return Fail(startLine, "bad hex data");
            if (list_.size() > kMaxValueBytes)
                return Fail(startLine, "value data longer than " + std::to_string(kMaxValueBytes >> 20) + " MiB");
            if (!more)
                break;
            std::string_view next;
            Trouble trouble;
            if (!lines_.Next(&next, &trouble)) {
                if (trouble != Trouble::kNone)
                    return Stopped(trouble);
                break;
            }
            piece = TrimRight(TrimLeft(next));
        }
        if (unicode_ && IsStringType(type)) {
            if (!regtext::AppendNarrow(data_, list_.data(), list_.size(), nullptr))
                return Fail(startLine, "UTF-16 data holds a lone surrogate that stands for no byte");
        } else {
            data_.swap(list_);
        }
    } else {
        return Fail(startLine, "unknown value data");
    }
    if (haveKey_ && !sink_.SetValue(name_, type, data_))
        return SinkFailed(startLine);
    return true;
}

}  // namespace

KeyPath StoredRootPath(std::string_view rootName)
{
    KeyPath path;
    const regdb::RootKey* root = regdb::RootKeyByName(rootName);
    if (!root)
        return path;
    regdb::ForEachKeyName(root->storedPath, [&](std::string_view name) {
        path.push_back(name);
        return true;
    });
    return path;
}

long BytesSource::Read(char* buffer, size_t size)
{
    size_t n = std::min(size, bytes_.size());
    memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return (long)n;
}

bool ReadRegFile(Source& source, Sink& sink, ReadError* error)
{
    Reader reader(source, sink, error);
    return reader.Run();
}

bool ReadRegFile(std::string_view bytes, Sink& sink, ReadError* error)
{
    BytesSource source(bytes);
    return ReadRegFile(source, sink, error);
}

}  // namespace regfile
