/*
 * The Linux registry store through the Win32 functions: its file format and
 * encodings, Windows' statuses and orders, the access rule, a damaged file,
 * and several processes writing at once. Every test has its own directory
 * and store file, named by TAVRIN_REGISTRY.
 */
#include <gtest/gtest.h>

#include "Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const DWORD kNameSize = 512;
const DWORD kDataSize = 4096;

const char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

std::string ReadBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// UTF-8 of the Basic Multilingual Plane to UTF-16LE bytes.
std::string Utf16Le(const std::string& utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = (unsigned char)utf8[i];
        unsigned cp;
        if (b < 0x80) {
            cp = b;
            i += 1;
        } else if (b < 0xE0) {
            cp = ((b & 0x1Fu) << 6) | (utf8[i + 1] & 0x3F);
            i += 2;
        } else {
            cp = ((b & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3F);
            i += 3;
        }
        out += (char)(cp & 0xFF);
        out += (char)(cp >> 8);
    }
    return out;
}

std::string HexList(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i)
            out += ',';
        out += digits[(unsigned char)bytes[i] >> 4];
        out += digits[(unsigned char)bytes[i] & 0x0F];
    }
    return out;
}

std::string Sz(const char* text)
{
    return std::string(text, strlen(text) + 1);
}

LONG Open(HKEY root, const char* subKey, REGSAM access, HKEY* key)
{
    *key = nullptr;
    return RegOpenKeyExA(root, subKey, 0, access, key);
}

LONG Create(HKEY root, const char* subKey, HKEY* key, DWORD* disposition = nullptr)
{
    *key = nullptr;
    return RegCreateKeyExA(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key,
                           disposition);
}

LONG Set(HKEY key, const char* name, DWORD type, const std::string& data)
{
    return RegSetValueExA(key, name, 0, type, (const BYTE*)data.data(), (DWORD)data.size());
}

// Creates root\subKey and sets one value in it.
LONG CreateWithValue(HKEY root, const char* subKey, const char* name, DWORD type, const std::string& data)
{
    HKEY key;
    LONG status = Create(root, subKey, &key);
    if (status != ERROR_SUCCESS)
        return status;
    status = Set(key, name, type, data);
    RegCloseKey(key);
    return status;
}

struct Data {
    LONG status = -1;
    DWORD type = 0;
    std::string bytes;
};

// The value name of root\subKey, or the status that kept it from being read.
Data Query(HKEY root, const char* subKey, const char* name)
{
    Data d;
    HKEY key;
    d.status = Open(root, subKey, KEY_READ, &key);
    if (d.status != ERROR_SUCCESS)
        return d;
    std::vector<BYTE> buffer(kDataSize);
    DWORD size = kDataSize;
    d.status = RegQueryValueExA(key, name, nullptr, &d.type, buffer.data(), &size);
    if (d.status == ERROR_SUCCESS)
        d.bytes.assign((const char*)buffer.data(), size);
    RegCloseKey(key);
    return d;
}

void ExpectValue(HKEY root, const char* subKey, const char* name, DWORD type, const std::string& bytes)
{
    SCOPED_TRACE(std::string(subKey) + " : " + (name ? name : "(default)"));
    Data d = Query(root, subKey, name);
    ASSERT_EQ(ERROR_SUCCESS, d.status);
    EXPECT_EQ(type, d.type);
    EXPECT_EQ(HexList(bytes), HexList(d.bytes));
}

std::vector<std::string> SubKeyNames(HKEY key)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; i++) {
        char name[kNameSize];
        DWORD chars = kNameSize;
        if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, chars);
    }
    return names;
}

std::vector<std::string> ValueNames(HKEY key)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; i++) {
        char name[kNameSize];
        DWORD chars = kNameSize;
        if (RegEnumValueA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, chars);
    }
    return names;
}

// Every key and value under key, as text, by enumeration.
void DumpKey(HKEY key, const std::string& path, std::string& out)
{
    out += "[" + path + "]\n";
    for (DWORD i = 0;; i++) {
        char name[kNameSize];
        DWORD chars = kNameSize;
        DWORD type = 0;
        std::vector<BYTE> data(kDataSize);
        DWORD size = kDataSize;
        LONG status = RegEnumValueA(key, i, name, &chars, nullptr, &type, data.data(), &size);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS) {
            out += "value error " + std::to_string(status) + "\n";
            break;
        }
        out += "  \"" + std::string(name, chars) + "\" " + std::to_string(type) + " " +
               HexList(std::string((const char*)data.data(), size)) + "\n";
    }
    for (const std::string& name : SubKeyNames(key)) {
        HKEY sub;
        LONG status = Open(key, name.c_str(), KEY_READ, &sub);
        if (status != ERROR_SUCCESS) {
            out += "open error " + name + "\n";
            continue;
        }
        DumpKey(sub, path + "\\" + name, out);
        RegCloseKey(sub);
    }
}

std::string DumpStore()
{
    struct Root {
        HKEY key;
        const char* name;
    };
    const Root roots[] = {
        {HKEY_LOCAL_MACHINE, "HKLM"}, {HKEY_CURRENT_USER, "HKCU"}, {HKEY_USERS, "HKU"},
        {HKEY_CURRENT_CONFIG, "HKCC"}, {HKEY_DYN_DATA, "HKDD"},
    };
    std::string out;
    for (const Root& root : roots)
        DumpKey(root.key, root.name, out);
    return out;
}

// Collects what the process writes to standard error while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const fs::path& file) : file_(file)
    {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { Stop(); }
    std::string Stop()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return ReadBytes(file_);
    }

private:
    fs::path file_;
    int saved_ = -1;
};

// Waits for a child and returns its exit code, or 128 + the signal that ended it.
int WaitChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name)
    {
        const char* value = getenv(name);
        had_ = value != nullptr;
        if (had_)
            value_ = value;
    }
    ~EnvVar()
    {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string value_;
};

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "regstore-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(&templ[0]));
        dir_ = templ;
        UseStore(dir_ / "registry.reg");
    }

    void TearDown() override
    {
        std::error_code ec;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    void UseStore(const fs::path& file)
    {
        store_ = file;
        setenv("TAVRIN_REGISTRY", store_.c_str(), 1);
    }

    // Points the layer at a copy of the store, so that it reads the file anew.
    void ReloadFromCopy()
    {
        fs::path copy = dir_ / ("copy" + std::to_string(++copies_) + ".reg");
        fs::copy_file(store_, copy);
        UseStore(copy);
    }

    std::vector<std::string> LeftoverTemporaries() const
    {
        std::vector<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().find(".tmp.") != std::string::npos)
                found.push_back(e.path().filename().string());
        return found;
    }

    EnvVar savedRegistry_{"TAVRIN_REGISTRY"};
    fs::path dir_;
    fs::path store_;
    int copies_ = 0;
};

// ---------------------------------------------------------------- file format

// One export in the forms a user may bring: the editor's version 5 in
// UTF-8 or UTF-16, with CR LF or LF, and the older 8-bit REGEDIT4.
std::string SampleExport(bool version5)
{
    auto strings = [&](const std::string& utf8) { return HexList(version5 ? Utf16Le(utf8) : utf8); };
    std::string text = version5 ? "Windows Registry Editor Version 5.00\n\n" : "REGEDIT4\n\n";
    text += "; a comment line\n"
            "[HKEY_CLASSES_ROOT\\hal.Control]\n"
            "@=\"Hal \\\"Control\\\" C:\\\\dir\"\n"
            "\n"
            "[HKEY_CLASSES_ROOT\\hal.Control\\CLSID]\n"
            "@=\"{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}\"\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrin]\n"
            "\"Count\"=dword:0000002a\n"
            "\"Blob\"=hex:01,02,\\\n"
            "  ff\n"
            "\"Path\"=hex(2):" + strings(std::string("%Root%\\caf\xC3\xA9") + '\0') + "\n"
            "\"List\"=hex(7):" + strings(std::string("a\0bc\0\0", 6)) + "\n"
            "\"Big\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\"Name\"=\"caf\xC3\xA9\"\n"
            "  \"Spaced\" = \"x\"\n";
    return text;
}

std::string WithCrLf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

TEST_F(RegistryStoreTest, ReadsEveryFormOfAnExport)
{
    struct Row {
        const char* name;
        std::string bytes;
    };
    const Row rows[] = {
        {"version 5, UTF-8", SampleExport(true)},
        {"version 5, UTF-8 with BOM, CR LF", "\xEF\xBB\xBF" + WithCrLf(SampleExport(true))},
        {"version 5, UTF-16LE with BOM, CR LF", "\xFF\xFE" + Utf16Le(WithCrLf(SampleExport(true)))},
        {"REGEDIT4", SampleExport(false)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UseStore(dir_ / (std::string(row.name).substr(0, 9) + std::to_string(&row - rows) + ".reg"));
        WriteBytes(store_, row.bytes);

        ExpectValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\hal.Control", nullptr, REG_SZ,
                    Sz("Hal \"Control\" C:\\dir"));
        ExpectValue(HKEY_CLASSES_ROOT, "hal.Control\\CLSID", "", REG_SZ,
                    Sz("{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}"));
        const char* tavrin = "SOFTWARE\\Tavrin";
        ExpectValue(HKEY_LOCAL_MACHINE, tavrin, "Count", REG_DWORD, std::string("\x2a\0\0\0", 4));
        ExpectValue(HKEY_LOCAL_MACHINE, tavrin, "Blob", REG_BINARY, "\x01\x02\xff");
        ExpectValue(HKEY_LOCAL_MACHINE, tavrin, "Path", REG_EXPAND_SZ, Sz("%Root%\\caf\xC3\xA9"));
        ExpectValue(HKEY_LOCAL_MACHINE, tavrin, "List", REG_MULTI_SZ, std::string("a\0bc\0\0", 6));
        ExpectValue(HKEY_LOCAL_MACHINE, tavrin, "Big", REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8));
        ExpectValue(HKEY_LOCAL_MACHINE, tavrin, "Name", REG_SZ, Sz("caf\xC3\xA9"));
        ExpectValue(HKEY_LOCAL_MACHINE, tavrin, "Spaced", REG_SZ, Sz("x"));
    }
}

TEST_F(RegistryStoreTest, ReadingAppliesTheDeletionsOfAnImport)
{
    WriteBytes(store_, std::string(kHeader) +
                           "[HKEY_CURRENT_USER\\Software\\Old]\n"
                           "\"keep\"=\"1\"\n"
                           "[HKEY_CURRENT_USER\\Software\\Old\\Deep]\n"
                           "[HKEY_CURRENT_USER\\Software\\App]\n"
                           "\"gone\"=\"1\"\n"
                           "\"kept\"=\"2\"\n"
                           "[-HKEY_CURRENT_USER\\Software\\Old]\n"
                           "\"ignored\"=\"in a deleting section\"\n"
                           "[HKEY_CURRENT_USER\\Software\\App]\n"
                           "\"gone\"=-\n"
                           "[-HKEY_CURRENT_USER\\Software\\NeverThere]\n"
                           "[HKEY_CURRENT_USER\\Software\\Old\\Again]\n");
    HKEY software;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Software", KEY_READ, &software));
    EXPECT_EQ((std::vector<std::string>{"App", "Old"}), SubKeyNames(software));
    HKEY old;
    ASSERT_EQ(ERROR_SUCCESS, Open(software, "Old", KEY_READ, &old));
    EXPECT_EQ(std::vector<std::string>{"Again"}, SubKeyNames(old));
    EXPECT_TRUE(ValueNames(old).empty());
    HKEY app;
    ASSERT_EQ(ERROR_SUCCESS, Open(software, "App", KEY_READ, &app));
    EXPECT_EQ(std::vector<std::string>{"kept"}, ValueNames(app));
    RegCloseKey(app);
    RegCloseKey(old);
    RegCloseKey(software);
}

TEST_F(RegistryStoreTest, WritesTheEditorsExportFormat)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CLASSES_ROOT, "hal.Control", &key));
    ASSERT_EQ(ERROR_SUCCESS, Set(key, nullptr, REG_SZ, Sz("a \"b\" \\c")));
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "Count", REG_DWORD, std::string("\x2a\0\0\0", 4)));
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "Path", REG_EXPAND_SZ, Sz("%A%")));
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "Bin", REG_BINARY, "\x01\xfe"));
    HKEY empty;
    ASSERT_EQ(ERROR_SUCCESS, Create(key, "Empty", &empty));
    RegCloseKey(empty);
    RegCloseKey(key);

    EXPECT_EQ(std::string(kHeader) +
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control]\n"
                  "@=\"a \\\"b\\\" \\\\c\"\n"
                  "\"Count\"=dword:0000002a\n"
                  "\"Path\"=hex(2):25,00,41,00,25,00,00,00\n"
                  "\"Bin\"=hex:01,fe\n\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control\\Empty]\n\n",
              ReadBytes(store_));
}

// Values that the "..." form cannot hold, or only just, and names the
// format has to escape: all must come back from the file unchanged.
TEST_F(RegistryStoreTest, WhatIsWrittenReadsBackTheSame)
{
    struct Row {
        const char* name;
        DWORD type;
        std::string data;
    };
    std::string longBinary;
    for (int i = 0; i < 200; i++)
        longBinary += (char)i;
    const Row rows[] = {
        {"plain", REG_SZ, Sz("text")},
        {"unterminated", REG_SZ, "abc"},
        {"no bytes", REG_SZ, ""},
        {"inner NUL", REG_SZ, std::string("a\0b\0", 4)},
        {"line breaks", REG_SZ, Sz("one\ntwo\r\n")},
        {"not UTF-8", REG_SZ, Sz("\xff\xfe")},
        {"UTF-8", REG_SZ, Sz("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")},
        {"expand, astral", REG_EXPAND_SZ, Sz("%x%\xF0\x9F\x98\x80")},
        {"expand, stray bytes", REG_EXPAND_SZ, Sz("\xC3\x28\xED\xA0\x80\x80")},
        {"multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
        {"dword", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
        {"short dword", REG_DWORD, "\x01\x02\x03"},
        {"long binary", REG_BINARY, longBinary},
        {"empty binary", REG_BINARY, ""},
        {"qword", REG_QWORD, std::string("\x01\0\0\0\0\0\0\x80", 8)},
        {"odd type", 0x12345, "z"},
        {"Quote\"d \\name", REG_SZ, Sz("q")},
        {"name\nwith\rbreaks", REG_SZ, Sz("b")},
        {"", REG_SZ, Sz("default set last")},
    };
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, "Software\\Round Trip", &key));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(ERROR_SUCCESS, Set(key, row.name, row.type, row.data));
    }
    RegCloseKey(key);
    const char* const keyNames[] = {"[brackets]", "trailing space ", "-dash", "semi;colon",
                                    "cl\xC3\xA9", "A\\B\\C"};
    for (const char* name : keyNames) {
        SCOPED_TRACE(name);
        ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, (std::string("Software\\Round Trip\\") + name).c_str(),
                                        &key));
        RegCloseKey(key);
    }
    ASSERT_EQ(ERROR_SUCCESS, Set(HKEY_CURRENT_USER, "on the root", REG_SZ, Sz("r")));

    std::string before = DumpStore();
    std::string text = ReadBytes(store_);
    ReloadFromCopy();
    EXPECT_EQ(before, DumpStore());

    // A change and its undoing rewrite the copy; the text must not drift.
    ASSERT_EQ(ERROR_SUCCESS, Set(HKEY_CURRENT_USER, "extra", REG_SZ, Sz("x")));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(HKEY_CURRENT_USER, "extra"));
    EXPECT_EQ(text, ReadBytes(store_));
}

TEST_F(RegistryStoreTest, MissingOrEmptyFileIsAnEmptyRegistry)
{
    for (const char* content : {(const char*)nullptr, "", "\n  \n"}) {
        SCOPED_TRACE(content ? "file of blanks" : "no file");
        UseStore(dir_ / ("empty" + std::to_string(content ? strlen(content) : 99) + ".reg"));
        if (content)
            WriteBytes(store_, content);
        HKEY key;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ, &key));
        ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_ALL_ACCESS, &key));
        char name[kNameSize];
        DWORD chars = kNameSize;
        EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
        RegCloseKey(key);
        EXPECT_EQ(content != nullptr, fs::exists(store_)) << "reading must not make the file";
    }
}

// ---------------------------------------------------------------- Windows semantics

TEST_F(RegistryStoreTest, NamesIgnoreCaseAndKeepTheirOwn)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "Hal.Control", "Name", REG_SZ, Sz("first")));
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "software\\CLASSES\\HAL.CONTROL", KEY_ALL_ACCESS, &key));
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "NAME", REG_SZ, Sz("second")));
    EXPECT_EQ(std::vector<std::string>{"Name"}, ValueNames(key));
    RegCloseKey(key);
    ExpectValue(HKEY_CLASSES_ROOT, "hal.control", "nAmE", REG_SZ, Sz("second"));

    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CLASSES_ROOT, "HAL.control", &key, &disposition));
    EXPECT_EQ((DWORD)REG_OPENED_EXISTING_KEY, disposition);
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_READ, &key));
    EXPECT_EQ(std::vector<std::string>{"Hal.Control"}, SubKeyNames(key));
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, EnumerationOrder)
{
    // Upper-case folding puts '_' and '[' after the letters; lower-case
    // folding or plain bytes would not.
    const char* const created[] = {"b", "A", "_x", "a_", "Z", "[", "ab"};
    const std::vector<std::string> sorted = {"A", "ab", "a_", "b", "Z", "[", "_x"};
    const char* const valueNames[] = {"zeta", "Alpha", "", "mid"};
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, "Order", &key));
    for (const char* name : created) {
        HKEY sub;
        ASSERT_EQ(ERROR_SUCCESS, Create(key, name, &sub));
        RegCloseKey(sub);
    }
    for (const char* name : valueNames)
        ASSERT_EQ(ERROR_SUCCESS, Set(key, name, REG_SZ, Sz(name)));
    RegCloseKey(key);

    for (const char* when : {"as made", "after a reload"}) {
        SCOPED_TRACE(when);
        ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "Order", KEY_READ, &key));
        EXPECT_EQ(sorted, SubKeyNames(key));
        EXPECT_EQ(std::vector<std::string>(valueNames, valueNames + 4), ValueNames(key));
        RegCloseKey(key);
        ReloadFromCopy();
    }
}

TEST_F(RegistryStoreTest, QueryValueReportsSizesAsWindowsDoes)
{
    WriteBytes(store_, std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Q]\n@=\"abc\"\n");
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q", KEY_ALL_ACCESS, &key));
    struct Row {
        const char* name;
        bool withBuffer;
        DWORD size;
        LONG status;
        DWORD sizeAfter;
    };
    const Row rows[] = {
        {"size only", false, 0, ERROR_SUCCESS, 4},
        {"exact buffer", true, 4, ERROR_SUCCESS, 4},
        {"large buffer", true, 64, ERROR_SUCCESS, 4},
        {"one byte short", true, 3, ERROR_MORE_DATA, 4},
        {"no room", true, 0, ERROR_MORE_DATA, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BYTE buffer[64];
        memset(buffer, 'x', sizeof buffer);
        DWORD type = 0;
        DWORD size = row.size;
        EXPECT_EQ(row.status, RegQueryValueExA(key, nullptr, nullptr, &type, row.withBuffer ? buffer : nullptr, &size));
        EXPECT_EQ(row.sizeAfter, size);
        EXPECT_EQ((DWORD)REG_SZ, type);
        if (row.status == ERROR_SUCCESS && row.withBuffer) {
            EXPECT_EQ(0, memcmp(buffer, "abc", 4));
        }
    }
    DWORD size = 64;
    BYTE buffer[64];
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "", nullptr, nullptr, buffer, &size)) << "no type asked";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "missing", nullptr, nullptr, buffer, &size));

    // The bytes given are the bytes kept: no terminator is added.
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "bare", REG_SZ, "abc"));
    size = 64;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "bare", nullptr, nullptr, buffer, &size));
    EXPECT_EQ(3u, size);
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, EnumerationReportsSizesAsWindowsDoes)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CURRENT_USER, "E\\abc", "x", REG_SZ, Sz("1")));
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "E", KEY_ALL_ACCESS, &key));
    ASSERT_EQ(ERROR_SUCCESS, Set(key, "name1", REG_BINARY, "0123456789"));

    char name[16];
    DWORD chars = 3;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
    chars = 4;
    char cls[8] = "junk";
    DWORD clsChars = sizeof cls;
    FILETIME written = {0, 0};
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key, 0, name, &chars, nullptr, cls, &clsChars, &written));
    EXPECT_STREQ("abc", name);
    EXPECT_EQ(3u, chars);
    EXPECT_STREQ("", cls);
    EXPECT_EQ(0u, clsChars);
    EXPECT_NE(0u, written.dwHighDateTime);
    chars = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr));

    BYTE data[16];
    DWORD type = 0;
    DWORD size = sizeof data;
    chars = 5;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 0, name, &chars, nullptr, &type, data, &size)) << "name";
    // A name that fits is given even when the data does not.
    memset(name, 0, sizeof name);
    chars = 6;
    size = 4;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 0, name, &chars, nullptr, &type, data, &size));
    EXPECT_STREQ("name1", name);
    EXPECT_EQ(5u, chars);
    EXPECT_EQ(10u, size);
    EXPECT_EQ((DWORD)REG_BINARY, type);
    chars = 6;
    size = 10;
    EXPECT_EQ(ERROR_SUCCESS, RegEnumValueA(key, 0, name, &chars, nullptr, &type, data, &size));
    EXPECT_EQ(0, memcmp(data, "0123456789", 10));
    chars = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueA(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, DeletionAsWindowsDoesIt)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CURRENT_USER, "D\\Tree\\Leaf", "v", REG_SZ, Sz("1")));
    HKEY leaf;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "D\\Tree\\Leaf", KEY_ALL_ACCESS, &leaf));

    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, "D\\Tree")) << "has a sub-key";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(HKEY_CURRENT_USER, "D\\None"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(leaf, "none"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, "")) << "a root key stays";
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CURRENT_USER, "d\\TREE"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeA(HKEY_CURRENT_USER, "D\\Tree"));

    // The old handle names a deleted key, even once one of that name is back.
    HKEY again;
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, "D\\Tree\\Leaf", &again));
    DWORD size = 0;
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(leaf, "v", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_KEY_DELETED, Set(leaf, "v", REG_SZ, Sz("2")));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(leaf));
    RegCloseKey(again);

    // A null sub-key empties the key itself.
    HKEY d;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "D", KEY_ALL_ACCESS, &d));
    ASSERT_EQ(ERROR_SUCCESS, Set(d, "v", REG_SZ, Sz("1")));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(d, nullptr));
    EXPECT_TRUE(SubKeyNames(d).empty());
    EXPECT_TRUE(ValueNames(d).empty());
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(d, ""));
    RegCloseKey(d);
    HKEY gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Open(HKEY_CURRENT_USER, "D", KEY_READ, &gone));
    EXPECT_EQ(std::string::npos, ReadBytes(store_).find("HKEY_CURRENT_USER\\D"));
}

TEST_F(RegistryStoreTest, ClassesRootIsTheMachineClasses)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "a.One", nullptr, REG_SZ, Sz("1")));
    ASSERT_EQ(ERROR_SUCCESS,
              CreateWithValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\b.Two", nullptr, REG_SZ, Sz("2")));
    ExpectValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\a.One", nullptr, REG_SZ, Sz("1"));
    ExpectValue(HKEY_CLASSES_ROOT, "b.Two", nullptr, REG_SZ, Sz("2"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CLASSES_ROOT, "b.Two"));
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", KEY_READ, &key));
    EXPECT_EQ(std::vector<std::string>{"a.One"}, SubKeyNames(key));
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, HandlesRejectedOrLimitedByTheirRights)
{
    HKEY key;
    EXPECT_EQ(ERROR_INVALID_HANDLE, Open(HKEY_PERFORMANCE_DATA, "", KEY_READ, &key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Open((HKEY)(uintptr_t)0x1234567, "", KEY_READ, &key));
    ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, "R", &key));
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Set(key, "v", REG_SZ, Sz("1")));

    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, "R", KEY_READ, &key));
    EXPECT_EQ(ERROR_ACCESS_DENIED, Set(key, "v", REG_SZ, Sz("1")));
    HKEY sub;
    EXPECT_EQ(ERROR_ACCESS_DENIED, Create(key, "Sub", &sub));
    RegCloseKey(key);
}

// A handle keeps its key across another process's changes, and a change
// made through it keeps theirs.
TEST_F(RegistryStoreTest, HandlesSurviveChangesByOtherProcesses)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", "mine", REG_SZ, Sz("1")));
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "hal.Control", KEY_ALL_ACCESS, &key));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        LONG a = CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", "theirs", REG_SZ, Sz("2"));
        LONG b = CreateWithValue(HKEY_CLASSES_ROOT, "aaa.Before", nullptr, REG_SZ, Sz("3"));
        _exit(a == ERROR_SUCCESS && b == ERROR_SUCCESS ? 0 : 1);
    }
    ASSERT_EQ(0, WaitChild(pid));

    ASSERT_EQ(ERROR_SUCCESS, Set(key, "later", REG_SZ, Sz("4")));
    EXPECT_EQ((std::vector<std::string>{"mine", "theirs", "later"}), ValueNames(key));
    ReloadFromCopy();
    ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", "theirs", REG_SZ, Sz("2"));
    ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", "later", REG_SZ, Sz("4"));
    ExpectValue(HKEY_CLASSES_ROOT, "aaa.Before", nullptr, REG_SZ, Sz("3"));
    RegCloseKey(key);
}

// ---------------------------------------------------------------- the access rule

struct AccessSetup {
    std::string store;          // an existing store the process cannot write
    std::string missingInDeny;  // a store path in a directory it cannot write
    std::string missingInAllow; // a store path in a directory it can write
};

// Runs the checks of the access rule; returns what went wrong, one line
// each. Uses no test assertions, so that a child process can run it.
std::string AccessProblems(const AccessSetup& setup)
{
    std::string problems;
    auto expect = [&](const char* what, LONG want, LONG got) {
        if (want != got)
            problems += std::string(what) + ": want " + std::to_string(want) + ", got " + std::to_string(got) + "\n";
    };
    struct Row {
        const char* name;
        REGSAM access;
        LONG status;
    };
    const Row rows[] = {
        {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {"KEY_WRITE", KEY_WRITE, ERROR_ACCESS_DENIED},
        {"KEY_SET_VALUE", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED},
        {"DELETE", DELETE, ERROR_ACCESS_DENIED},
        {"WRITE_DAC", WRITE_DAC, ERROR_ACCESS_DENIED},
        {"KEY_READ", KEY_READ, ERROR_SUCCESS},
        {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, ERROR_SUCCESS},
        {"READ_CONTROL", READ_CONTROL, ERROR_SUCCESS},
    };
    setenv("TAVRIN_REGISTRY", setup.store.c_str(), 1);
    for (const Row& row : rows) {
        HKEY key = nullptr;
        expect(row.name, row.status, RegOpenKeyExA(HKEY_CLASSES_ROOT, "hal.Control", 0, row.access, &key));
        if (key)
            RegCloseKey(key);
    }
    Data d = Query(HKEY_CLASSES_ROOT, "hal.Control", nullptr);
    expect("read the value", ERROR_SUCCESS, d.status);
    if (d.bytes != Sz("v"))
        problems += "read the value: wrong data\n";
    HKEY key = nullptr;
    expect("create, read rights", ERROR_ACCESS_DENIED,
           RegCreateKeyExA(HKEY_CLASSES_ROOT, "new.Key", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr));
    expect("set on a root", ERROR_ACCESS_DENIED, Set(HKEY_CLASSES_ROOT, "v", REG_SZ, Sz("1")));
    expect("delete tree", ERROR_ACCESS_DENIED, RegDeleteTreeA(HKEY_CLASSES_ROOT, "hal.Control"));
    expect("delete key", ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CLASSES_ROOT, "hal.Control"));

    setenv("TAVRIN_REGISTRY", setup.missingInDeny.c_str(), 1);
    key = nullptr;
    expect("missing store, closed directory", ERROR_ACCESS_DENIED,
           RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &key));
    setenv("TAVRIN_REGISTRY", setup.missingInAllow.c_str(), 1);
    expect("missing store, open directory", ERROR_SUCCESS,
           RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &key));
    return problems;
}

TEST_F(RegistryStoreTest, WriteOpensNeedAWritableStore)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("v")));
    std::string before = ReadBytes(store_);
    fs::path deny = dir_ / "deny";
    fs::path allow = dir_ / "allow";
    fs::create_directory(deny);
    fs::create_directory(allow);
    AccessSetup setup = {store_.string(), (deny / "sub" / "r.reg").string(), (allow / "r.reg").string()};

    std::string problems;
    if (geteuid() != 0) {
        chmod(store_.c_str(), 0444);
        chmod(deny.c_str(), 0555);
        problems = AccessProblems(setup);
    } else {
        // As root every file is writable: the checks run as an unprivileged user.
        struct passwd* nobody = getpwnam("nobody");
        if (!nobody)
            GTEST_SKIP() << "running as root without a user to drop to";
        chmod(dir_.c_str(), 0755);
        chmod(store_.c_str(), 0644);
        chmod(deny.c_str(), 0755);
        chmod(allow.c_str(), 0777);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::string report;
            if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                report = "cannot become nobody\n";
            else
                report = AccessProblems(setup);
            ssize_t written = write(fds[1], report.data(), report.size());
            _exit(written == (ssize_t)report.size() ? 0 : 1);
        }
        close(fds[1]);
        char chunk[512];
        ssize_t n;
        while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
            problems.append(chunk, (size_t)n);
        close(fds[0]);
        EXPECT_EQ(0, WaitChild(pid));
    }
    EXPECT_EQ("", problems);
    EXPECT_EQ(before, ReadBytes(store_));
    EXPECT_FALSE(fs::exists(deny / "sub"));
}

// ---------------------------------------------------------------- a damaged store

TEST_F(RegistryStoreTest, DamagedStoreIsReportedOnceAndNeverRewritten)
{
    struct Row {
        const char* name;
        std::string text;
        int line;
    };
    const std::string h = kHeader;
    const Row rows[] = {
        {"no header", "garbage\n", 1},
        {"unterminated string", h + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"open\n", 4},
        {"unknown root", h + "[HKEY_BOGUS\\A]\n", 3},
        {"value before any section", h + "\"v\"=\"x\"\n", 3},
        {"bad hex byte", h + "[HKLM\\A]\n\"b\"=hex:01,zz\n", 4},
        {"bad byte on a continued line", h + "[HKLM\\A]\n\"b\"=hex:01,\\\n  0g\n[HKLM\\B]\n", 4},
        {"dword too long", h + "[HKLM\\A]\n\"d\"=dword:123456789\n", 4},
        {"section without bracket", h + "[HKLM\\A\n", 3},
        {"unknown data", h + "[HKLM\\A]\n\"u\"=str:x\n", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UseStore(dir_ / ("bad" + std::to_string(&row - rows) + ".reg"));
        WriteBytes(store_, row.text);

        StderrCapture capture(dir_ / "stderr.txt");
        HKEY key;
        EXPECT_EQ(ERROR_BADDB, Open(HKEY_LOCAL_MACHINE, "", KEY_READ, &key));
        EXPECT_EQ(ERROR_BADDB, Open(HKEY_CLASSES_ROOT, "", KEY_READ, &key));
        EXPECT_EQ(ERROR_BADDB, Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", &key));
        EXPECT_EQ(ERROR_BADDB, Set(HKEY_CURRENT_USER, "v", REG_SZ, Sz("1")));
        EXPECT_EQ(ERROR_BADDB, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "A"));
        // Away to a sound store and back: read again, and still said only once.
        fs::path bad = store_;
        UseStore(dir_ / "sound.reg");
        EXPECT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "", KEY_READ, &key));
        RegCloseKey(key);
        UseStore(bad);
        EXPECT_EQ(ERROR_BADDB, Open(HKEY_LOCAL_MACHINE, "", KEY_READ, &key));
        std::string err = capture.Stop();

        EXPECT_EQ(row.text, ReadBytes(store_));
        EXPECT_TRUE(LeftoverTemporaries().empty());
        std::string expected = "tavrin: cannot read registry store " + store_.string() + ", line " +
                               std::to_string(row.line) + ":";
        EXPECT_EQ(0u, err.find(expected)) << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    }

    // Once the file is mended, the store is usable again.
    WriteBytes(store_, h + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"mended\"\n");
    ExpectValue(HKEY_LOCAL_MACHINE, "A", "v", REG_SZ, Sz("mended"));
}

// ---------------------------------------------------------------- processes

TEST_F(RegistryStoreTest, ConcurrentWritersLoseNothing)
{
    const int kWriters = 8;
    const int kKeysEach = 20;
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "seed", REG_SZ, Sz("0")));

    // Every writer waits on the pipe, so that all start together.
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            int failures = 0;
            for (int k = 0; k < kKeysEach; k++) {
                std::string id = std::to_string(w) + "_" + std::to_string(k);
                std::string progId = "SOFTWARE\\Classes\\w" + id + ".Control";
                failures += CreateWithValue(HKEY_LOCAL_MACHINE, progId.c_str(), nullptr, REG_SZ, Sz(id.c_str())) !=
                            ERROR_SUCCESS;
                failures += CreateWithValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", ("v" + id).c_str(), REG_SZ,
                                            Sz(id.c_str())) != ERROR_SUCCESS;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : pids)
        EXPECT_EQ(0, WaitChild(pid));

    ReloadFromCopy();
    HKEY classes;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CLASSES_ROOT, "", KEY_READ, &classes));
    EXPECT_EQ((size_t)(kWriters * kKeysEach), SubKeyNames(classes).size());
    RegCloseKey(classes);
    HKEY shared;
    ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", KEY_READ, &shared));
    EXPECT_EQ((size_t)(kWriters * kKeysEach + 1), ValueNames(shared).size());
    RegCloseKey(shared);
    for (int w = 0; w < kWriters; w++) {
        for (int k = 0; k < kKeysEach; k++) {
            std::string id = std::to_string(w) + "_" + std::to_string(k);
            ExpectValue(HKEY_CLASSES_ROOT, ("w" + id + ".Control").c_str(), nullptr, REG_SZ, Sz(id.c_str()));
            ExpectValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", ("v" + id).c_str(), REG_SZ, Sz(id.c_str()));
        }
    }
    EXPECT_TRUE(LeftoverTemporaries().empty());
}

// A change is in the file once the call returns, however the process ends.
TEST_F(RegistryStoreTest, ChangesOutliveTheProcessHoweverItEnds)
{
    enum class End { kExitZero, kExitFailure, kKilled };
    struct Row {
        const char* name;
        End end;
        int code;
    };
    const Row rows[] = {
        {"exit 0", End::kExitZero, 0},
        {"exit 4", End::kExitFailure, 4},
        {"killed", End::kKilled, 128 + SIGKILL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", row.name, REG_SZ, Sz(row.name)) != ERROR_SUCCESS)
                _exit(99);
            if (row.end == End::kKilled)
                kill(getpid(), SIGKILL);
            exit(row.end == End::kExitZero ? 0 : 4);
        }
        EXPECT_EQ(row.code, WaitChild(pid));
        ExpectValue(HKEY_CLASSES_ROOT, "hal.Control", row.name, REG_SZ, Sz(row.name));
    }
    EXPECT_TRUE(LeftoverTemporaries().empty());
}

// The store is replaced, never rewritten in place: whoever opened the file
// before a change still reads the whole of the old one.
TEST_F(RegistryStoreTest, AChangeReplacesTheFileWhole)
{
    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("old")));
    std::string before = ReadBytes(store_);
    int reader = open(store_.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CLASSES_ROOT, "hal.Control", nullptr, REG_SZ, Sz("new")));
    std::string seen;
    char chunk[4096];
    ssize_t n;
    while ((n = read(reader, chunk, sizeof chunk)) > 0)
        seen.append(chunk, (size_t)n);
    close(reader);
    EXPECT_EQ(before, seen);
    EXPECT_NE(before, ReadBytes(store_));
    EXPECT_TRUE(LeftoverTemporaries().empty());
}

TEST_F(RegistryStoreTest, DefaultPathFollowsTheEnvironment)
{
    EnvVar savedData("XDG_DATA_HOME");
    EnvVar savedHome("HOME");
    struct Row {
        const char* name;
        const char* registry;  // TAVRIN_REGISTRY, or null to unset it
        const char* data;      // XDG_DATA_HOME, or null to unset it
        std::string expected;  // under the test's directory
    };
    const std::string d = dir_.string();
    const Row rows[] = {
        {"data home", nullptr, "/xdg", "xdg/tavrin/registry.reg"},
        {"empty TAVRIN_REGISTRY", "", "/xdg2", "xdg2/tavrin/registry.reg"},
        {"home", nullptr, nullptr, "home/.local/share/tavrin/registry.reg"},
        {"relative data home is ignored", nullptr, "relative", "home/.local/share/tavrin/registry.reg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_ / "home");
        if (row.registry)
            setenv("TAVRIN_REGISTRY", row.registry, 1);
        else
            unsetenv("TAVRIN_REGISTRY");
        if (row.data)
            setenv("XDG_DATA_HOME", row.data[0] == '/' ? (d + row.data).c_str() : row.data, 1);
        else
            unsetenv("XDG_DATA_HOME");
        setenv("HOME", (d + "/home").c_str(), 1);

        ASSERT_EQ(ERROR_SUCCESS, CreateWithValue(HKEY_CURRENT_USER, "Where", nullptr, REG_SZ, Sz(row.name)));
        EXPECT_NE(std::string::npos, ReadBytes(dir_ / row.expected).find(row.name));
    }
}

}  // namespace
