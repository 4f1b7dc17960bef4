/*
 * The registry store: one text file in the format that the Windows
 * registry editor exports, read whole into a tree and written back whole.
 * Only POSIX code lives here.
 *
 * What is read
 *
 *   Windows Registry Editor Version 5.00        first line, or "REGEDIT4"
 *
 *   [HKEY_LOCAL_MACHINE\SOFTWARE\Classes\hal.Control]
 *   @="Hal Control"                             default value, REG_SZ
 *   "Name"="C:\\dir\\a \"b\""                   REG_SZ; escapes \\ \" (and \n \r)
 *   "Count"=dword:0000002a                      REG_DWORD
 *   "Blob"=hex:01,02,ff                         REG_BINARY
 *   "Path"=hex(2):25,00,41,00,00,00             REG_EXPAND_SZ
 *   "List"=hex(7):61,00,00,00,00,00             REG_MULTI_SZ
 *   "Big"=hex(b):01,00,00,00,00,00,00,00,\      any type N as hex(N); a
 *     00                                        trailing "\" continues the line
 *   "Gone"=-                                    deletes the value
 *   [-HKEY_CURRENT_USER\Software\Old]           deletes the key and its tree
 *
 * The file may be UTF-8 (with or without a byte-order mark) or UTF-16LE
 * with a byte-order mark, as the Windows editor writes it. Lines end in LF
 * or CR LF; blank lines and lines starting with ";" are skipped. Sections
 * under HKEY_CLASSES_ROOT land under HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
 * The short root names (HKLM, HKCU, HKCR, HKU, HKCC) are read too. A file
 * of no bytes, or of blanks only, is an empty registry.
 *
 * The 8-bit text of this layer is UTF-8: a UTF-16 file is turned into
 * UTF-8 before it is read, and in a version 5 file the data of hex(1),
 * hex(2) and hex(7) is UTF-16LE that becomes UTF-8 as well. A byte of 8-bit
 * data that is not part of a valid UTF-8 sequence travels through UTF-16 as
 * the lone surrogate U+DC00 + byte and comes back as that byte, so every
 * value survives a write and a read unchanged. REGEDIT4 files hold these
 * types as 8-bit bytes already.
 *
 * What is written: the version 5 header, a blank line, then one section
 * per key in enumeration order, every key including empty ones (the root
 * keys only when they hold values), each followed by its values in
 * creation order and a blank line. A REG_SZ is written as "..." when it is
 * a terminated, valid UTF-8 string without NUL, CR or LF inside; otherwise
 * as hex(1). A REG_DWORD of four bytes is dword:; REG_BINARY is hex:, every
 * other type hex(N):, lines continuing past 80 columns. Whatever is written
 * reads back as the same tree, and writing that tree gives the same text.
 *
 * A damaged file: a line that fits none of the forms above, an unknown
 * root key or a missing header makes the whole file unreadable. It is then
 * never rewritten; the layer names the file and the line once on standard
 * error, and every registry call fails until the file changes.
 */
#include "RegistryStore.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>

namespace regstore {

namespace {

const char kHeader5[] = "Windows Registry Editor Version 5.00";
const char kHeader4[] = "REGEDIT4";
const char kClassesPath[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
const char kDefaultStoreName[] = "/tavrin/registry.reg";
const char kHomeDataDir[] = "/.local/share";
const char kLockSuffix[] = ".lock";
const char kTempSuffix[] = ".tmp.";

const size_t kMaxKeyDepth = 512;      // key levels under a root, as Windows allows
const size_t kIndexThreshold = 8;     // values a key may have before a load hashes them
const size_t kHexLineWidth = 80;      // column that hex data continues past
const size_t kReadChunk = 1 << 16;
const size_t kMinArenaBlock = 1 << 16;

// The root keys that the file holds, in the top key.
const char* const kStoredRoots[] = {
    "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA",
};

// Root names a section may begin with, and the stored key each stands for.
struct RootName {
    const char* name;
    const char* storedPath;
};
const RootName kRootNames[] = {
    {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE"},
    {"HKEY_CURRENT_USER", "HKEY_CURRENT_USER"},
    {"HKEY_USERS", "HKEY_USERS"},
    {"HKEY_CURRENT_CONFIG", "HKEY_CURRENT_CONFIG"},
    {"HKEY_DYN_DATA", "HKEY_DYN_DATA"},
    {"HKEY_CLASSES_ROOT", kClassesPath},
    {"HKLM", "HKEY_LOCAL_MACHINE"},
    {"HKCU", "HKEY_CURRENT_USER"},
    {"HKU", "HKEY_USERS"},
    {"HKCC", "HKEY_CURRENT_CONFIG"},
    {"HKCR", kClassesPath},
};

inline unsigned char Upper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? (unsigned char)(c - 'a' + 'A') : c;
}

bool EqualsFolded(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (Upper((unsigned char)a[i]) != Upper((unsigned char)b[i]))
            return false;
    return true;
}

std::pmr::vector<Key*>::const_iterator LowerBound(const Key& parent, std::string_view name)
{
    return std::lower_bound(parent.subKeys.begin(), parent.subKeys.end(), name,
                            [](const Key* k, std::string_view n) { return CompareNames(k->name, n) < 0; });
}

Key* NewKey(std::pmr::memory_resource* arena, std::string_view name)
{
    Key* key = new (arena->allocate(sizeof(Key), alignof(Key))) Key(arena);
    key->name.assign(name.data(), name.size());
    return key;
}

// ---------------------------------------------------------------- UTF-8 and UTF-16

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 if none.
size_t Utf8SequenceLength(const unsigned char* s, size_t n, uint32_t* codePoint)
{
    unsigned char b = s[0];
    if (b < 0x80) {
        *codePoint = b;
        return 1;
    }
    size_t len;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;
        if (b == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        if (b == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    *codePoint = cp;
    return len;
}

void AppendUnit(std::string& out, uint32_t unit)
{
    out += (char)(unit & 0xFF);
    out += (char)((unit >> 8) & 0xFF);
}

// 8-bit text to UTF-16LE bytes; see the top of the file for stray bytes.
std::string NarrowToWide(std::string_view in)
{
    std::string out;
    out.reserve(in.size() * 2);
    const unsigned char* s = (const unsigned char*)in.data();
    size_t n = in.size();
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        size_t len = Utf8SequenceLength(s + i, n - i, &cp);
        if (len == 0) {
            AppendUnit(out, 0xDC00 + s[i]);
            i++;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            AppendUnit(out, 0xD800 + (cp >> 10));
            AppendUnit(out, 0xDC00 + (cp & 0x3FF));
        } else {
            AppendUnit(out, cp);
        }
        i += len;
    }
    return out;
}

void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE bytes to 8-bit text. A lone surrogate U+DC80..U+DCFF is the byte
// it carries; any other lone surrogate becomes '?'. An odd last byte is a
// unit of its own.
std::string WideToNarrow(const char* data, size_t size)
{
    std::string out;
    out.reserve(size / 2 + 1);
    const unsigned char* s = (const unsigned char*)data;
    size_t units = (size + 1) / 2;
    auto unitAt = [&](size_t i) -> uint32_t {
        uint32_t lo = s[2 * i];
        uint32_t hi = (2 * i + 1 < size) ? s[2 * i + 1] : 0;
        return lo | (hi << 8);
    };
    for (size_t i = 0; i < units; i++) {
        uint32_t u = unitAt(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t next = unitAt(i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                i++;
                continue;
            }
        }
        if (u >= 0xDC80 && u <= 0xDCFF)
            out += (char)(u & 0xFF);
        else if (u >= 0xD800 && u <= 0xDFFF)
            out += '?';
        else
            AppendUtf8(out, u);
    }
    return out;
}

bool IsValidUtf8(const char* data, size_t size)
{
    const unsigned char* s = (const unsigned char*)data;
    for (size_t i = 0; i < size;) {
        uint32_t cp;
        size_t len = Utf8SequenceLength(s + i, size - i, &cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// ---------------------------------------------------------------- reading

}  // namespace

// Names hashed and compared without regard to ASCII case.
struct FoldHash {
    size_t operator()(std::string_view s) const
    {
        uint64_t h = 14695981039346656037ULL;  // FNV-1a
        for (char c : s) {
            h ^= Upper((unsigned char)c);
            h *= 1099511628211ULL;
        }
        return (size_t)h;
    }
};
struct FoldEqual {
    bool operator()(std::string_view a, std::string_view b) const { return EqualsFolded(a, b); }
};

// What keeps a load linear in the file's size. A file in enumeration order
// (as this layer and the Windows editor write it) brings every key's
// sub-keys in order, so a new name only has to be compared with the last
// one; a key whose sub-keys come out of order gets a hash of them, and is
// sorted when the load ends. A key with many values gets a hash of those.
struct LoadIndex {
    std::unordered_map<std::string_view, Key*, FoldHash, FoldEqual> subKeys;  // views of their own names
    std::unordered_map<std::string, size_t, FoldHash, FoldEqual> values;      // name to position
    bool subKeysBuilt = false;  // the sub-keys came out of order: look them up here
    bool valuesBuilt = false;
};

namespace {

using IndexOwner = std::vector<std::unique_ptr<LoadIndex>>;

// The load hashes of key, made when first needed; owner keeps them.
LoadIndex& IndexOf(Key& key, IndexOwner& owner)
{
    if (!key.loadIndex) {
        owner.emplace_back(new LoadIndex);
        key.loadIndex = owner.back().get();
    }
    return *key.loadIndex;
}

bool SubKeysHashed(const Key& key)
{
    return key.loadIndex && key.loadIndex->subKeysBuilt;
}

Key* LoadFindSubKey(Key& parent, std::string_view name)
{
    if (parent.subKeys.empty())
        return nullptr;
    if (SubKeysHashed(parent)) {
        auto it = parent.loadIndex->subKeys.find(name);
        return it == parent.loadIndex->subKeys.end() ? nullptr : it->second;
    }
    // Still in order: the last sub-key answers for every name after it.
    int order = CompareNames(name, parent.subKeys.back()->name);
    if (order == 0)
        return parent.subKeys.back();
    return order > 0 ? nullptr : FindSubKey(parent, name);
}

// Adds a sub-key that LoadFindSubKey did not find.
Key* LoadAddSubKey(Key& parent, std::string_view name, IndexOwner& owner)
{
    if (!SubKeysHashed(parent) && !parent.subKeys.empty() &&
        CompareNames(name, parent.subKeys.back()->name) < 0) {
        LoadIndex& index = IndexOf(parent, owner);
        index.subKeys.reserve(parent.subKeys.size() * 2);
        for (Key* k : parent.subKeys)
            index.subKeys.emplace(std::string_view(k->name), k);
        index.subKeysBuilt = true;
    }
    Key* key = NewKey(parent.subKeys.get_allocator().resource(), name);
    parent.subKeys.push_back(key);
    if (SubKeysHashed(parent))
        parent.loadIndex->subKeys.emplace(std::string_view(key->name), key);
    return key;
}

void LoadRemoveSubKey(Key& parent, Key* child)
{
    if (SubKeysHashed(parent))
        parent.loadIndex->subKeys.erase(std::string_view(child->name));
    auto at = std::find(parent.subKeys.begin(), parent.subKeys.end(), child);
    if (at != parent.subKeys.end())
        parent.subKeys.erase(at);
}

// Position of the value in key, or npos.
size_t LoadFindValue(Key& key, std::string_view name, IndexOwner& owner)
{
    if (key.values.size() <= kIndexThreshold) {
        for (size_t i = 0; i < key.values.size(); i++)
            if (EqualsFolded(key.values[i].name, name))
                return i;
        return std::string::npos;
    }
    LoadIndex& index = IndexOf(key, owner);
    if (!index.valuesBuilt) {
        index.values.clear();
        for (size_t i = 0; i < key.values.size(); i++)
            index.values.emplace(std::string(key.values[i].name), i);
        index.valuesBuilt = true;
    }
    auto it = index.values.find(std::string(name));
    return it == index.values.end() ? std::string::npos : it->second;
}

void LoadSetValue(Key& key, std::string_view name, DWORD type, std::string_view data, IndexOwner& owner)
{
    size_t pos = LoadFindValue(key, name, owner);
    if (pos != std::string::npos) {
        key.values[pos].type = type;
        key.values[pos].data.assign(data.data(), data.size());
        return;
    }
    if (key.loadIndex && key.loadIndex->valuesBuilt)
        key.loadIndex->values.emplace(std::string(name), key.values.size());
    std::pmr::memory_resource* arena = key.values.get_allocator().resource();
    key.values.push_back(Value{Text(name.data(), name.size(), arena), type, Text(data.data(), data.size(), arena)});
}

void LoadDeleteValue(Key& key, std::string_view name, IndexOwner& owner)
{
    size_t pos = LoadFindValue(key, name, owner);
    if (pos == std::string::npos)
        return;
    key.values.erase(key.values.begin() + (ptrdiff_t)pos);
    if (key.loadIndex)
        key.loadIndex->valuesBuilt = false;  // positions after pos moved
}

bool NameLess(const Key* a, const Key* b)
{
    return CompareNames(a->name, b->name) < 0;
}

// Ends a load: sorts the sub-keys that came out of order and lets go of
// the load hashes.
void FinishLoad(Key& key)
{
    if (SubKeysHashed(key))
        std::sort(key.subKeys.begin(), key.subKeys.end(), NameLess);
    key.loadIndex = nullptr;
    for (Key* k : key.subKeys)
        FinishLoad(*k);
}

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

// "xx,xx,..." with blanks allowed around each byte and one trailing comma.
bool ParseHexBytes(std::string_view list, std::string* out)
{
    out->clear();
    list = TrimRight(TrimLeft(list));
    if (list.empty())
        return true;
    if (list.back() == ',')
        list.remove_suffix(1);
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        size_t end = comma == std::string_view::npos ? list.size() : comma;
        std::string_view item = TrimRight(TrimLeft(list.substr(start, end - start)));
        if (item.empty() || item.size() > 2)
            return false;
        DWORD v;
        if (!ParseHexNumber(item, &v))
            return false;
        out->push_back((char)v);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return true;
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

class Parser {
public:
    Parser(std::string_view text, Key* top) : text_(text), top_(top) {}

    int Run();
    int Line() const { return errorLine_; }
    const char* Reason() const { return reason_; }

private:
    bool NextLine(std::string_view* line);
    int Fail(int line, const char* reason);
    int Section(std::string_view line);
    int ValueLine(std::string_view line);
    Key* Walk(std::string_view path, bool create, bool* ok);

    std::string_view text_;
    size_t pos_ = 0;
    int lineNo_ = 0;
    Key* top_;
    IndexOwner indexes_;      // the load hashes, all dropped with the parser
    bool unicode_ = true;     // version 5: string types in hex are UTF-16LE
    bool inSection_ = false;  // a section has begun
    Key* current_ = nullptr;  // the section's key; null in a deleting section
    int errorLine_ = 0;
    const char* reason_ = "";
};

bool Parser::NextLine(std::string_view* line)
{
    if (pos_ >= text_.size())
        return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    std::string_view l = text_.substr(pos_, end - pos_);
    if (!l.empty() && l.back() == '\r')
        l.remove_suffix(1);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    lineNo_++;
    *line = l;
    return true;
}

int Parser::Fail(int line, const char* reason)
{
    errorLine_ = line;
    reason_ = reason;
    return 0;
}

int Parser::Run()
{
    if (text_.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return 1;
    std::string_view line;
    NextLine(&line);
    line = TrimRight(line);
    if (line == kHeader5)
        unicode_ = true;
    else if (line == kHeader4)
        unicode_ = false;
    else
        return Fail(lineNo_, "not a registry file");

    while (NextLine(&line)) {
        std::string_view s = TrimLeft(line);
        if (TrimRight(s).empty() || s[0] == ';')
            continue;
        int ok = s[0] == '[' ? Section(s) : ValueLine(s);
        if (!ok)
            return 0;
    }
    FinishLoad(*top_);
    return 1;
}

// The key that path names (a root name and key names separated by '\'),
// made when create is set; null with *ok set when it is absent, and null
// with *ok clear when the path is not valid.
Key* Parser::Walk(std::string_view path, bool create, bool* ok)
{
    *ok = false;
    size_t slash = path.find('\\');
    std::string_view rootText = path.substr(0, slash);
    const char* stored = nullptr;
    for (const RootName& r : kRootNames) {
        if (EqualsFolded(rootText, r.name)) {
            stored = r.storedPath;
            break;
        }
    }
    if (!stored) {
        reason_ = "unknown root key";
        return nullptr;
    }
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);

    Key* key = top_;
    size_t depth = 0;
    for (std::string_view part : {std::string_view(stored), rest}) {
        size_t start = 0;
        while (start <= part.size()) {
            size_t end = part.find('\\', start);
            if (end == std::string_view::npos)
                end = part.size();
            std::string_view name = part.substr(start, end - start);
            start = end + 1;
            if (name.empty())
                continue;
            if (++depth > kMaxKeyDepth + 1) {
                reason_ = "key path too deep";
                return nullptr;
            }
            Key* next = LoadFindSubKey(*key, name);
            if (!next) {
                if (!create) {
                    *ok = true;
                    return nullptr;
                }
                next = LoadAddSubKey(*key, name, indexes_);
            }
            key = next;
        }
    }
    *ok = true;
    return key;
}

int Parser::Section(std::string_view line)
{
    size_t close = line.rfind(']');
    if (close == std::string_view::npos)
        return Fail(lineNo_, "section without ']'");
    std::string_view path = line.substr(1, close - 1);
    bool deleting = !path.empty() && path[0] == '-';
    if (deleting)
        path.remove_prefix(1);
    inSection_ = true;
    bool ok;
    if (!deleting) {
        current_ = Walk(path, true, &ok);
        return ok ? 1 : Fail(lineNo_, reason_);
    }

    current_ = nullptr;
    size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos) {
        // A whole root: only the classes root is a key that can go.
        Walk(path, false, &ok);
        if (!ok)
            return Fail(lineNo_, reason_);
        if (!EqualsFolded(path, "HKEY_CLASSES_ROOT") && !EqualsFolded(path, "HKCR"))
            return 1;
        path = std::string_view(kClassesPath);
        cut = path.rfind('\\');
    }
    Key* parent = Walk(path.substr(0, cut), false, &ok);
    if (!ok)
        return Fail(lineNo_, reason_);
    if (!parent)
        return 1;
    std::string_view name = path.substr(cut + 1);
    Key* child = LoadFindSubKey(*parent, name);
    if (child)
        LoadRemoveSubKey(*parent, child);
    return 1;
}

int Parser::ValueLine(std::string_view line)
{
    const int startLine = lineNo_;
    std::string name;
    size_t pos;
    if (line[0] == '@') {
        pos = 1;
    } else if (line[0] == '"') {
        pos = 0;
        if (!ParseQuoted(line, &pos, &name))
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

    std::string data;
    DWORD type;
    if (!rest.empty() && rest[0] == '"') {
        size_t end = 0;
        if (!ParseQuoted(rest, &end, &data))
            return Fail(startLine, "unterminated string");
        if (!TrimRight(rest.substr(end)).empty())
            return Fail(startLine, "text after the string");
        data.push_back('\0');
        type = REG_SZ;
    } else if (TrimRight(rest) == "-") {
        if (current_)
            LoadDeleteValue(*current_, name, indexes_);
        return 1;
    } else if (rest.substr(0, 6) == "dword:") {
        DWORD v;
        if (!ParseHexNumber(TrimRight(rest.substr(6)), &v))
            return Fail(startLine, "bad dword");
        for (int i = 0; i < 4; i++)
            data.push_back((char)((v >> (8 * i)) & 0xFF));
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
        std::string list(after.substr(1));
        for (;;) {
            std::string_view trimmed = TrimRight(list);
            if (trimmed.empty() || trimmed.back() != '\\')
                break;
            list.resize(trimmed.size() - 1);
            std::string_view next;
            if (!NextLine(&next))
                break;
            list.append(TrimLeft(next));
        }
        if (!ParseHexBytes(list, &data))
            return Fail(startLine, "bad hex data");
        if (unicode_ && IsStringType(type))
            data = WideToNarrow(data.data(), data.size());
    } else {
        return Fail(startLine, "unknown value data");
    }
    if (current_)
        LoadSetValue(*current_, name, type, data, indexes_);
    return 1;
}

// ---------------------------------------------------------------- writing

const char kHexDigits[] = "0123456789abcdef";

void AppendEscaped(std::string& out, const char* s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
            break;
        }
    }
}

// A REG_SZ that reads back from "..." as the same bytes.
bool IsPlainString(const Value& v)
{
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != '\0')
        return false;
    size_t n = v.data.size() - 1;
    if (v.data.find_first_of("\0\r\n", 0, 3) < n)
        return false;
    return IsValidUtf8(v.data.data(), n);
}

void AppendHexData(std::string& out, size_t lineStart, std::string_view bytes)
{
    size_t onLine = 0;  // bytes on the current line
    for (size_t i = 0; i < bytes.size(); i++) {
        size_t width = i + 1 < bytes.size() ? 3 : 2;
        // Room is kept for the "\" that continues the line.
        if (onLine > 0 && out.size() - lineStart + width + 1 > kHexLineWidth) {
            out += "\\\n  ";
            lineStart = out.size() - 2;
            onLine = 0;
        }
        unsigned char b = (unsigned char)bytes[i];
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0F];
        if (i + 1 < bytes.size())
            out += ',';
        onLine++;
    }
}

void FormatValue(std::string& out, const Value& v)
{
    size_t lineStart = out.size();
    if (v.name.empty()) {
        out += '@';
    } else {
        out += '"';
        AppendEscaped(out, v.name.data(), v.name.size());
        out += '"';
    }
    out += '=';
    if (IsPlainString(v)) {
        out += '"';
        AppendEscaped(out, v.data.data(), v.data.size() - 1);
        out += "\"\n";
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        const unsigned char* d = (const unsigned char*)v.data.data();
        DWORD value = (DWORD)d[0] | ((DWORD)d[1] << 8) | ((DWORD)d[2] << 16) | ((DWORD)d[3] << 24);
        char text[16];
        snprintf(text, sizeof text, "dword:%08x\n", (unsigned)value);
        out += text;
        return;
    }
    if (v.type == REG_BINARY) {
        out += "hex:";
    } else {
        char text[16];
        snprintf(text, sizeof text, "hex(%x):", (unsigned)v.type);
        out += text;
    }
    if (IsStringType(v.type))
        AppendHexData(out, lineStart, NarrowToWide(v.data));
    else
        AppendHexData(out, lineStart, v.data);
    out += '\n';
}

void FormatKey(std::string& out, const Key& key, std::string& path, bool isRoot)
{
    if (!isRoot || !key.values.empty()) {
        out += '[';
        out += path;
        out += "]\n";
        for (const Value& v : key.values)
            FormatValue(out, v);
        out += '\n';
    }
    for (const Key* sub : key.subKeys) {
        size_t length = path.size();
        path += '\\';
        path += sub->name;
        FormatKey(out, *sub, path, false);
        path.resize(length);
    }
}

// Gives store a new, empty arena and a tree of the five stored root keys
// in it; the old tree goes with its arena. sizeHint is the size of the
// file about to be read into it.
void ResetTree(Store& store, size_t sizeHint)
{
    store.top = nullptr;
    store.arena.reset();
    store.arena.reset(new std::pmr::monotonic_buffer_resource(std::max(sizeHint, kMinArenaBlock)));
    store.top = NewKey(store.arena.get(), std::string_view());
    for (const char* root : kStoredRoots)
        AddSubKey(*store.top, root);
}

// The store text for the tree under top.
std::string FormatStore(const Key& top)
{
    std::string out(kHeader5);
    out += "\n\n";
    std::string path;
    for (const Key* root : top.subKeys) {
        path = root->name;
        FormatKey(out, *root, path, true);
    }
    return out;
}


// ---------------------------------------------------------------- files

int64_t Nanoseconds(const struct timespec& t)
{
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

FileId IdOf(const struct stat& st)
{
    FileId id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = Nanoseconds(st.st_mtim);
    id.ctimeNs = Nanoseconds(st.st_ctim);
    return id;
}

FileId CurrentId(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return FileId();
    return IdOf(st);
}

bool SameId(const FileId& a, const FileId& b)
{
    if (!a.exists || !b.exists)
        return a.exists == b.exists;
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtimeNs == b.mtimeNs &&
           a.ctimeNs == b.ctimeNs;
}

std::string DirName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The first complaint about each store file; later ones would only repeat it.
void ReportUnreadable(const std::string& path, int line, const char* reason)
{
    static std::set<std::string> reported;
    if (!reported.insert(path).second)
        return;
    if (line > 0)
        fprintf(stderr, "tavrin: cannot read registry store %s, line %d: %s\n", path.c_str(), line, reason);
    else
        fprintf(stderr, "tavrin: cannot read registry store %s: %s\n", path.c_str(), reason);
    fflush(stderr);
}

bool ReadAll(int fd, std::string* out)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        out->reserve((size_t)st.st_size);
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(chunk, (size_t)n);
    }
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

LONG StatusFromErrno(int err)
{
    return (err == EACCES || err == EPERM || err == EROFS) ? ERROR_ACCESS_DENIED : kErrorRegistryIoFailed;
}

size_t HashOf(const std::string& bytes)
{
    return std::hash<std::string_view>()(std::string_view(bytes));
}

// Reads the whole store file. A missing file gives no bytes and an id that
// does not exist; any other failure returns 0 with *failure set.
int ReadStoreFile(const std::string& path, std::string* bytes, FileId* id, const char** failure)
{
    *id = FileId();
    *failure = nullptr;
    if (path.empty())
        return 1;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return 1;
        *failure = strerror(errno);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        *failure = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *failure = "not a regular file";
    else if (!ReadAll(fd, bytes))
        *failure = strerror(errno);
    else
        *id = IdOf(st);
    close(fd);
    return *failure == nullptr;
}

// Makes store the tree of the bytes read from path, whatever was loaded before.
LONG LoadBytes(Store& store, const std::string& path, const std::string& bytes, const FileId& id)
{
    store.path = path;
    store.loaded = true;
    store.generation++;
    store.unusable = 0;
    store.id = id;
    store.contentHash = HashOf(bytes);
    ResetTree(store, bytes.size());

    std::string converted;
    std::string_view text(bytes);
    if (text.size() >= 2 && (unsigned char)text[0] == 0xFF && (unsigned char)text[1] == 0xFE) {
        converted = WideToNarrow(bytes.data() + 2, bytes.size() - 2);
        text = converted;
    } else if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    Parser parser(text, store.top);
    if (!parser.Run()) {
        ReportUnreadable(path, parser.Line(), parser.Reason());
        ResetTree(store, 0);
        store.unusable = ERROR_BADDB;
    }
    return store.unusable;
}

LONG MarkUnreadable(Store& store, const std::string& path, const char* failure)
{
    ReportUnreadable(path, 0, failure);
    store.path = path;
    store.loaded = true;
    store.generation++;
    store.id = FileId();
    store.contentHash = 0;
    ResetTree(store, 0);
    store.unusable = ERROR_ACCESS_DENIED;
    return store.unusable;
}

// Reads the file at path into store, whatever was loaded before.
LONG Load(Store& store, const std::string& path)
{
    std::string bytes;
    FileId id;
    const char* failure;
    if (!ReadStoreFile(path, &bytes, &id, &failure))
        return MarkUnreadable(store, path, failure);
    return LoadBytes(store, path, bytes, id);
}

int MakeDirectories(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = DirName(dir);
    if (parent != dir && !MakeDirectories(parent))
        return 0;
    return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

void SyncDirectory(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);  // the rename itself; the data is already on disk
    close(fd);
}

}  // namespace

int CompareNames(std::string_view a, std::string_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        unsigned char x = Upper((unsigned char)a[i]);
        unsigned char y = Upper((unsigned char)b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

Key* FindSubKey(const Key& parent, std::string_view name)
{
    auto it = LowerBound(parent, name);
    if (it != parent.subKeys.end() && EqualsFolded((*it)->name, name))
        return *it;
    return nullptr;
}

Key* AddSubKey(Key& parent, std::string_view name)
{
    auto at = LowerBound(parent, name);
    Key* key = NewKey(parent.subKeys.get_allocator().resource(), name);
    parent.subKeys.insert(at, key);
    return key;
}

void RemoveSubKey(Key& parent, const Key* child)
{
    auto at = LowerBound(parent, child->name);
    if (at != parent.subKeys.end() && *at == child)
        parent.subKeys.erase(at);
}

Value* FindValue(Key& key, const char* name)
{
    std::string_view wanted = name ? std::string_view(name) : std::string_view();
    for (Value& v : key.values)
        if (EqualsFolded(v.name, wanted))
            return &v;
    return nullptr;
}

int SetValue(Key& key, const char* name, DWORD type, std::string_view data)
{
    Value* v = FindValue(key, name);
    if (v) {
        if (v->type == type && std::string_view(v->data) == data)
            return 0;
        v->type = type;
        v->data.assign(data.data(), data.size());
        return 1;
    }
    std::pmr::memory_resource* arena = key.values.get_allocator().resource();
    key.values.push_back(Value{Text(name ? name : "", arena), type, Text(data.data(), data.size(), arena)});
    return 1;
}

void DeleteValue(Key& key, const Value* value)
{
    key.values.erase(key.values.begin() + (value - key.values.data()));
}

void ClearKey(Key& key)
{
    key.subKeys.clear();
    key.values.clear();
}

Store::Store()
{
    ResetTree(*this, 0);
}

Store::~Store() = default;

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

LONG StoreRefresh(Store& store, const std::string& path)
{
    if (store.loaded && store.path == path && SameId(CurrentId(path), store.id))
        return store.unusable;
    return Load(store, path);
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

StoreWrite::~StoreWrite()
{
    if (lockFd_ >= 0)
        close(lockFd_);  // releases the lock
}

LONG StoreWrite::Begin()
{
    if (store_.unusable)
        return store_.unusable;
    if (!StoreWritable(store_.path) || !MakeDirectories(DirName(store_.path)))
        return ERROR_ACCESS_DENIED;
    // A lock of its own, not the store: the store's inode changes on every write.
    std::string lockPath = store_.path + kLockSuffix;
    lockFd_ = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd_ < 0)
        return StatusFromErrno(errno);
    while (flock(lockFd_, LOCK_EX) != 0) {
        if (errno != EINTR)
            return StatusFromErrno(errno);
    }
    std::string bytes;
    FileId id;
    const char* failure;
    if (!ReadStoreFile(store_.path, &bytes, &id, &failure))
        return MarkUnreadable(store_, store_.path, failure);
    if (id.exists == store_.id.exists && HashOf(bytes) == store_.contentHash) {
        store_.id = id;
        return 0;
    }
    return LoadBytes(store_, store_.path, bytes, id);
}

LONG StoreWrite::Commit()
{
    const std::string& path = store_.path;
    std::string text = FormatStore(*store_.top);
    std::string temp = path + kTempSuffix + std::to_string((long)getpid());

    struct stat old;
    bool hadFile = stat(path.c_str(), &old) == 0;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        if (hadFile) {
            // The new file takes the old one's place, owner and mode.
            if (fchown(fd, old.st_uid, old.st_gid) != 0) {
                // Only a privileged writer can keep another owner; the file is still right.
            }
            fchmod(fd, old.st_mode & 07777);
        }
        if (!WriteAll(fd, text) || fsync(fd) != 0)
            err = errno ? errno : EIO;
        if (close(fd) != 0 && !err)
            err = errno;
        if (!err && rename(temp.c_str(), path.c_str()) != 0)
            err = errno;
    }
    if (err) {
        unlink(temp.c_str());
        Load(store_, path);
        return StatusFromErrno(err);
    }
    SyncDirectory(DirName(path));
    store_.id = CurrentId(path);
    store_.contentHash = HashOf(text);
    return 0;
}

}  // namespace regstore
