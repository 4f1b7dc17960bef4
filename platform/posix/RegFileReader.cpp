/*
 * Reading a registry editor file into a Sink. The file is read in one
 * pass, a line at a time, and nothing is looked up here: every change goes
 * to the sink as the file states it, so the time a file takes is the time
 * its lines take in the store.
 */
#include "RegFile.h"

#include "KeyPath.h"
#include "RegText.h"
#include "RootKeys.h"

#include <stdio.h>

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

// The lines of a file as 8-bit text, without their line ends.
class Lines {
public:
    explicit Lines(std::string_view bytes)
    {
        if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE) {
            wide_ = true;
            bytes.remove_prefix(2);
            skipped_ = 2;
        } else if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
            bytes.remove_prefix(3);
            skipped_ = 3;
        }
        bytes_ = bytes;
    }

    // The next line in *line, valid until the next call. False at the end,
    // or at a line that does not convert, with *bad set.
    bool Next(std::string_view* line, bool* bad)
    {
        *bad = false;
        if (pos_ >= bytes_.size())
            return false;
        number_++;
        std::string_view l;
        if (wide_) {
            size_t end = pos_;
            while (end + 1 < bytes_.size() && !(bytes_[end] == '\n' && bytes_[end + 1] == '\0'))
                end += 2;
            if (end + 1 >= bytes_.size())
                end = bytes_.size();
            buffer_.clear();
            if (!regtext::AppendNarrow(buffer_, bytes_.data() + pos_, end - pos_, nullptr)) {
                *bad = true;
                return false;
            }
            pos_ = end + 2;
            l = buffer_;
        } else {
            size_t nl = bytes_.find('\n', pos_);
            size_t end = nl == std::string_view::npos ? bytes_.size() : nl;
            l = bytes_.substr(pos_, end - pos_);
            pos_ = nl == std::string_view::npos ? bytes_.size() : nl + 1;
        }
        if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        *line = l;
        return true;
    }

    int Number() const { return number_; }
    // Bytes of the file before the next line, the byte-order mark counted.
    size_t Offset() const { return skipped_ + pos_; }

    // Whether anything but blanks and line ends is left.
    bool OnlyBlanksLeft() const
    {
        size_t step = wide_ ? 2 : 1;
        for (size_t i = pos_; i < bytes_.size(); i += step) {
            char c = bytes_[i];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                return false;
            if (wide_ && i + 1 < bytes_.size() && bytes_[i + 1] != '\0')
                return false;
        }
        return true;
    }

private:
    std::string_view bytes_;
    bool wide_ = false;
    size_t skipped_ = 0;
    size_t pos_ = 0;
    int number_ = 0;
    std::string buffer_;
};

const char kBadText[] = "UTF-16 text holds a lone surrogate that stands for no byte";

class Reader {
public:
    Reader(std::string_view bytes, Sink& sink, ReadError* error) : lines_(bytes), sink_(sink), error_(error) {}

    bool Run();

private:
    bool Fail(int line, std::string reason);
    bool SinkFailed(int line);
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

bool Reader::Fail(int line, std::string reason)
{
    error_->line = line;
    error_->reason = std::move(reason);
    return false;
}

bool Reader::SinkFailed(int line)
{
    return Fail(line, "the store did not take it: " + sink_.Failure());
}

bool Reader::Run()
{
    if (lines_.OnlyBlanksLeft())
        return true;
    std::string_view line;
    bool bad;
    if (!lines_.Next(&line, &bad))
        return Fail(lines_.Number(), bad ? kBadText : "not a registry file");
    line = TrimRight(line);
    if (line == kHeader5)
        unicode_ = true;
    else if (line == kHeader4)
        unicode_ = false;
    else
        return Fail(lines_.Number(), "not a registry file");

    for (size_t at = lines_.Offset(); lines_.Next(&line, &bad); at = lines_.Offset()) {
        std::string_view s = TrimLeft(line);
        if (TrimRight(s).empty() || s[0] == ';')
            continue;
        if (s[0] == '[')
            sink_.Passed(at);
        if (!(s[0] == '[' ? Section(s) : ValueLine(s)))
            return false;
    }
    if (bad)
        return Fail(lines_.Number(), kBadText);
    return true;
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
    // A stored root key always stays; the classes root is a key below one.
    if (path_.size() > 1 && !sink_.DeleteKeyTree(path_))
        return SinkFailed(lines_.Number());
    return true;
}

bool Reader::ValueLine(std::string_view line)
{
    const int startLine = lines_.Number();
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
            if (!more)
                break;
            std::string_view next;
            bool bad;
            if (!lines_.Next(&next, &bad)) {
                if (bad)
                    return Fail(lines_.Number(), kBadText);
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

bool ReadRegFile(std::string_view bytes, Sink& sink, ReadError* error)
{
    Reader reader(bytes, sink, error);
    return reader.Run();
}

}  // namespace regfile
