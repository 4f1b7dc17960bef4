/*
 * An export that Wine's registry editor wrote, brought into the store and
 * written out again: the same keys, values, types and data bytes, and the
 * same text. The editor then takes the store's export back, and its own
 * export of the result is the one it started with, so the comparison does
 * not rest on this project's reader alone.
 *
 * The case runs in a Wine prefix of its own, so that nothing else sees its
 * keys: the one scripts/wine-prefix gives it through WINEPREFIX. It is
 * skipped only where Wine is not installed.
 */
#include "StoreTool.h"

#include "regfile/RegFile.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace storetest {
namespace {

const char kKey[] = "HKEY_CURRENT_USER\\Software\\TavrinRoundTrip";
// Names that Wine's editor orders otherwise than the store, which upper-cases
// a-z only: Wine puts "_" before "Z" and folds letters beyond ASCII too.
const char kOrderKey[] = "HKEY_CURRENT_USER\\Software\\TavrinRoundTripOrder";

// A varied tree: every data form the editor writes, names that need
// escapes, names of many lengths (the hex data wraps after them), names
// beyond ASCII, empty keys and deep ones.
std::string SeedText()
{
    std::string k = std::string("[") + kKey;
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    text += k + "]\r\n"
                "@=\"default\"\r\n"
                "\"sz\"=\"plain text\"\r\n"
                "\"escapes\"=\"a\\\\b\\\"c \\\\\\\\server\\\\share\"\r\n"
                "\"empty sz\"=\"\"\r\n"
                "\"expand\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,5c,00,78,00,00,00\r\n"
                "\"multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\r\n"
                "\"empty multi\"=hex(7):00,00\r\n"
                "\"dword\"=dword:deadbeef\r\n"
                "\"dword zero\"=dword:00000000\r\n"
                "\"qword\"=hex(b):01,02,03,04,05,06,07,08\r\n"
                "\"binary\"=hex:" + HexList(std::string("\x00\x01\x7f\x80\xfe\xff", 6)) + "\r\n"
                "\"empty binary\"=hex:\r\n"
                "\"none\"=hex(0):01,02\r\n"
                "\"big endian\"=hex(5):00,00,00,2a\r\n"
                "\"odd type\"=hex(12345):7a,7b\r\n"
                "\"caf\xC3\xA9 \xE2\x82\xAC\"=\"na\xC3\xAFve \xE2\x98\x83\"\r\n"
                "\"quote\\\"d \\\\ name\"=\"q\"\r\n";
    for (size_t length : {1, 4, 9, 17, 30, 47, 64, 70, 73, 74, 75, 76, 77, 90}) {
        std::string data;
        for (size_t i = 0; i < 40 + length; i++)
            data += (char)(i * 7);
        text += "\"" + std::string(length, 'n') + "\"=hex:" + HexList(data) + "\r\n";
    }
    text += "\"long expand\"=hex(2):";
    for (int i = 0; i < 60; i++)
        text += "41,00,";
    text += "00,00\r\n\r\n";
    text += k + "\\Empty]\r\n\r\n";
    text += k + "\\aaa lower]\r\n\"x\"=dword:00000001\r\n\r\n";
    text += k + "\\Sub\\Deeper\\Deepest]\r\n\"x\"=dword:00000002\r\n\r\n";
    text += k + "\\quote\"and space ]\r\n@=\"v\"\r\n\r\n";
    text += k + "\\" + std::string(255, 'L') + "]\r\n\r\n";
    text += k + "\\\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87]\r\n"
                "@=\"\xD0\xB7\xD0\xBD\xD0\xB0\xD1\x87\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5\"\r\n\r\n";
    std::string o = std::string("[") + kOrderKey;
    text += o + "]\r\n\r\n";
    for (const char* name : {"Zed", "_under", "[bracket", "\xC3\xA9" "a", "\xC3\x89" "b"})
        text += o + "\\" + name + "]\r\n@=\"" + name + "\"\r\n\r\n";
    return "\xFF\xFE" + Utf16Le(text);
}

// Every key and value a file holds, one line each, as the reader gives them.
class TreeDump : public regfile::Sink {
public:
    bool OpenKey(const regfile::KeyPath& path) override
    {
        text += "key";
        for (std::string_view name : path)
            text += "\\" + std::string(name);
        text += "\n";
        return true;
    }
    bool DeleteKeyTree(const regfile::KeyPath&) override
    {
        text += "a deletion\n";
        return true;
    }
    bool SetValue(std::string_view name, DWORD type, std::string_view data) override
    {
        text += "  \"" + std::string(name) + "\" " + std::to_string(type) + " " + HexList(data) + "\n";
        return true;
    }
    bool DeleteValue(std::string_view) override
    {
        text += "a deletion\n";
        return true;
    }
    std::string Failure() const override { return ""; }

    std::string text;
};

std::string Tree(const std::string& bytes)
{
    TreeDump dump;
    regfile::ReadError error;
    EXPECT_TRUE(regfile::ReadRegFile(bytes, dump, &error)) << "line " << error.line << ": " << error.reason;
    return dump.text;
}

// The same keys and values whatever the order of the keys: each key's block
// of lines, sorted.
std::string SortedTree(const std::string& bytes)
{
    std::vector<std::string> blocks;
    std::string tree = Tree(bytes);
    size_t at = 0;
    while (at < tree.size()) {
        size_t next = tree.find("\nkey", at);
        next = next == std::string::npos ? tree.size() : next + 1;
        blocks.push_back(tree.substr(at, next - at));
        at = next;
    }
    std::sort(blocks.begin(), blocks.end());
    std::string out;
    for (const std::string& b : blocks)
        out += b;
    return out;
}

std::string WinePath(const fs::path& path)
{
    std::string out = "Z:" + path.string();
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

class WineRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!OnPath("wine") || !OnPath("wineserver"))
            GTEST_SKIP() << "Wine is not installed";
        ASSERT_FALSE(dir_.Path().empty());
        const char* prefix = getenv("WINEPREFIX");
        ASSERT_TRUE(prefix != nullptr && prefix[0] != '\0')
            << "no Wine prefix given: run the test through scripts/wine-prefix run";
        env_ = {"WINEPREFIX=" + std::string(prefix), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
                "TAVRIN_REGISTRY=" + (dir_.Path() / "registry.db").string()};
    }

    Outcome Wine(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"wine"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, env_, dir_.Path());
    }

    Outcome Store(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {g_storeTool};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, env_, dir_.Path());
    }

    // The editor's own export of the key, in its own UTF-16LE.
    // Called, as EditorImport_ is, through the macro below, which names the
    // caller's line.
    std::string EditorExport_(const char* file, int line, const char* name, const char* key = kKey)
    {
        ::testing::ScopedTrace caller(file, line, "called from here");
        fs::path exported = dir_.Path() / name;
        Outcome r = Wine({"regedit", "/E", WinePath(exported), key});
        EXPECT_EQ(0, r.exitCode) << r.err;
        return ReadBytes(exported);
    }

    void EditorImport_(const char* file, int line, const fs::path& path)
    {
        ::testing::ScopedTrace caller(file, line, "called from here");
        Outcome r = Wine({"regedit", "/S", WinePath(path)});
        ASSERT_EQ(0, r.exitCode) << r.err;
    }

    TempDir dir_{"tavrin-wine-round-trip"};
    std::vector<std::string> env_;
};

#define EditorExport(...) EditorExport_(__FILE__, __LINE__, __VA_ARGS__)
#define EditorImport(...) EditorImport_(__FILE__, __LINE__, __VA_ARGS__)

TEST_F(WineRoundTrip, AnEditorExportComesBackWithTheSameTreeAndText)
{
    fs::path seed = dir_.Path() / "seed.reg";
    WriteBytes(seed, SeedText());
    ASSERT_NO_FATAL_FAILURE(EditorImport(seed));
    const std::string editor = EditorExport("editor.reg");
    ASSERT_EQ(0u, editor.find("\xFF\xFE")) << "the editor writes UTF-16LE with a byte-order mark";
    const std::string editorTree = Tree(editor);
    ASSERT_NE(std::string::npos, editorTree.find("\"long expand\" 2 ")) << editorTree;

    Outcome in = Store({"import", "editor.reg"});
    ASSERT_EQ(0, in.exitCode) << in.err;
    Outcome out = Store({"export", kKey, "store.reg"});
    ASSERT_EQ(0, out.exitCode) << out.err;
    const std::string store = ReadBytes(dir_.Path() / "store.reg");

    EXPECT_EQ(editorTree, Tree(store));
    // Keys in the same order, values in the order they came, hex wrapped at
    // the same places: the text is the editor's byte for byte.
    EXPECT_EQ(Utf8FromUtf16Le(editor), Utf8FromUtf16Le(store));
    EXPECT_TRUE(editor == store) << "the same UTF-16 bytes, byte-order mark and line ends included";

    // The editor takes the store's export back as what it first held.
    Outcome gone = Wine({"reg", "delete", kKey, "/f"});
    ASSERT_EQ(0, gone.exitCode) << gone.err;
    ASSERT_NO_FATAL_FAILURE(EditorImport(dir_.Path() / "store.reg"));
    EXPECT_EQ(editor, EditorExport("again.reg"));

    // Where the two orders of sub-keys differ, the same keys and values come
    // back in the store's order.
    const std::string editorOrder = EditorExport("editor-order.reg", kOrderKey);
    Outcome orderIn = Store({"import", "editor-order.reg"});
    ASSERT_EQ(0, orderIn.exitCode) << orderIn.err;
    Outcome order = Store({"export", kOrderKey, "store-order.reg"});
    ASSERT_EQ(0, order.exitCode) << order.err;
    const std::string storeOrder = ReadBytes(dir_.Path() / "store-order.reg");
    EXPECT_EQ(SortedTree(editorOrder), SortedTree(storeOrder));
    EXPECT_NE(Tree(editorOrder), Tree(storeOrder)) << "the editor's order was expected to differ here";
    EXPECT_LT(Utf8FromUtf16Le(storeOrder).find("\\Zed]"), Utf8FromUtf16Le(storeOrder).find("\\_under]"));
}

}  // namespace
}  // namespace storetest
