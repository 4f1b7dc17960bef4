/*
 * The capture's outputs made from captures written out here: the order of
 * keys, the server's path rewritten, and what the manifest and the
 * installer source make of keys that the fixture server does not write.
 */
#include "TavrinCapture/Capture.h"

#include "support/StderrCapture.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using capture::Captured;
using capture::Key;
using capture::ServerFile;
using capture::Value;

// Builds a string value with its closing '\0' inside data, so "1" becomes two bytes. Expectations
// that compare data have to count that byte; binary values are written out by hand without it.
Value Text(const std::string& name, const std::string& text, DWORD type = REG_SZ)
{
    return {name, type, text + std::string(1, '\0')};
}

// The one server the outputs are asked about. Its path and name are what registry strings are
// matched against, its name also goes into the installer's ids, and its 64 bits show up as
// Win64="yes" in the fragment and "amd64" in the manifest.
ServerFile Server()
{
    ServerFile server;
    server.path = "C:\\Apps\\Srv.dll";
    server.name = "Srv.dll";
    server.bits = 64;
    return server;
}

// Standard error while it lives, in a directory of its own that goes
// with it.
struct CaughtStderr {
    // Has to stay declared before capture: members are initialised in order of declaration, and
    // capture opens its file inside this directory.
    std::filesystem::path dir = testsupport::MakeTempDir("capture-unit");
    testsupport::StderrCapture capture{dir / "stderr"};
    ~CaughtStderr()
    {
        // Ends the capture before the directory that holds its file is removed. A test that has
        // already called Stop() makes this the second call, so Stop() must bear being called
        // twice.
        capture.Stop();
        std::filesystem::remove_all(dir);
    }
    std::string Stop() { return capture.Stop(); }
};

// Reduces the keys to their paths, in the order they stand, so that a comparison shows the sort
// order and nothing else.
std::vector<std::string> Paths(const Captured& captured)
{
    std::vector<std::string> paths;
    for (const Key& key : captured.keys)
        paths.push_back(key.path);
    return paths;
}

TEST(CaptureOutput, KeysSortNameByName)
{
    // "-" sorts before "\", but a key comes before the keys below it and
    // those before its next sibling.
    Captured captured;
    for (const char* path : {"HKEY_CLASSES_ROOT\\a-b", "HKEY_LOCAL_MACHINE\\X", "HKEY_CLASSES_ROOT\\A\\b",
                             "HKEY_CLASSES_ROOT\\a", "HKEY_CLASSES_ROOT\\B"})
        captured.keys.push_back({path, {}});
    capture::SortKeys(&captured);
    // Case does not count: "A\b" follows "a" as the key below it. Plain byte order would put both
    // "A\b" and "B" ahead of "a", since capitals have the lower codes.
    EXPECT_EQ((std::vector<std::string>{"HKEY_CLASSES_ROOT\\a", "HKEY_CLASSES_ROOT\\A\\b", "HKEY_CLASSES_ROOT\\a-b",
                                        "HKEY_CLASSES_ROOT\\B", "HKEY_LOCAL_MACHINE\\X"}),
              Paths(captured));
}

TEST(CaptureOutput, PathReplacedInStringsOnlyInAnyCase)
{
    // The first value holds the path twice, in two spellings, with text behind each match that
    // must survive. The second has the same characters as REG_BINARY, which ReplacePath must leave
    // alone although they match.
    Captured captured;
    captured.keys.push_back({"HKEY_CLASSES_ROOT\\K",
                             {Text("", "c:\\apps\\SRV.DLL,1 and C:\\Apps\\Srv.dll"),
                              {"b", REG_BINARY, "C:\\Apps\\Srv.dll"},
                              Text("e", "%X%;C:\\Apps\\Srv.dll", REG_EXPAND_SZ)}});
    capture::ReplacePath(&captured, "C:\\Apps\\Srv.dll", "[INSTALLDIR]Srv.dll");
    const std::vector<Value>& values = captured.keys[0].values;
    // The terminator is still the last byte after the replacement, although the text has changed
    // its length.
    EXPECT_EQ(std::string("[INSTALLDIR]Srv.dll,1 and [INSTALLDIR]Srv.dll") + '\0', values[0].data);
    EXPECT_EQ("C:\\Apps\\Srv.dll", values[1].data);
    EXPECT_EQ(std::string("%X%;[INSTALLDIR]Srv.dll") + '\0', values[2].data);
}

TEST(CaptureOutput, FragmentRowsEscapesAndTypes)
{
    Captured captured;
    // Lists and numbers give their length because a string made from a bare literal ends at its
    // first '\0': "a\0b\0\0" would shrink from 5 bytes to the single "a". These 5 bytes are "a",
    // "b" and the empty string that closes the list.
    captured.keys = {
        {"HKEY_CLASSES_ROOT\\CLSID", {}},
        {"HKEY_CLASSES_ROOT\\CLSID\\{1}", {Text("", "A [bracketed] <name>")}},
        {"HKEY_CLASSES_ROOT\\CLSID\\{1}\\Empty", {}},
        {"HKEY_CLASSES_ROOT\\CLSID\\{1}\\InprocServer32",
         {Text("", "C:\\Apps\\Srv.dll"), {"List", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
          {"One", REG_MULTI_SZ, std::string("a\0\0", 3)}, {"N", REG_DWORD, std::string("\xff\xff\xff\xff", 4)},
          {"Q", REG_QWORD, std::string(8, '\1')}, {"B", REG_BINARY, "\x01\xab"}}},
    };
    // Has to live before the first WxsBytes call, which reports the values it leaves out on
    // standard error.
    CaughtStderr err;
    std::string wxs = capture::WxsBytes(captured, Server(), "");
    std::string said;

    // A shared key that has keys below it gets no row: "*" would remove
    // it, with every other server's classes, on uninstall.
    EXPECT_EQ(std::string::npos, wxs.find("Key=\"CLSID\"")) << wxs;
    // A key with no values and no keys below it would otherwise appear in no row at all, so it
    // gets the "*" row.
    EXPECT_NE(std::string::npos, wxs.find("<RegistryKey Root=\"HKCR\" Key=\"CLSID\\{1}\\Empty\">\n"
                                          "          <RegistryValue Type=\"string\" Name=\"*\" Value=\"\"/>\n"))
        << wxs;
    // Two escapes meet here: square brackets mark references in the installer's formatted text,
    // and angle brackets are XML markup.
    EXPECT_NE(std::string::npos, wxs.find("Value=\"A [\\[]bracketed[\\]] &lt;name&gt;\"")) << wxs;
    // With no path given, the server's own path turns into a reference to the installed file's id.
    EXPECT_NE(std::string::npos, wxs.find("<RegistryValue Type=\"string\" Value=\"[#File_Srv.dll]\"/>")) << wxs;
    EXPECT_NE(std::string::npos, wxs.find("Type=\"multistring\" Name=\"List\" Value=\"a[~]b\"")) << wxs;
    // A list of one string keeps a "[~]", the separator of the installer's lists; a bare "a" would
    // look like an ordinary string.
    EXPECT_NE(std::string::npos, wxs.find("Type=\"multistring\" Name=\"One\" Value=\"a[~]\"")) << wxs;
    // Four bytes of 0xff are 4294967295 unsigned; the row holds them as a signed 32-bit number,
    // hence -1.
    EXPECT_NE(std::string::npos, wxs.find("Type=\"integer\" Name=\"N\" Value=\"-1\"")) << wxs;
    EXPECT_NE(std::string::npos, wxs.find("Type=\"binary\" Name=\"B\" Value=\"01AB\"")) << wxs;
    EXPECT_EQ(std::string::npos, wxs.find("Name=\"Q\"")) << wxs;
    EXPECT_NE(std::string::npos, wxs.find("<Component Id=\"Component_Srv.dll\" Guid=\"*\" Win64=\"yes\">")) << wxs;
    // A path given for the server is the installer's text as it stands.
    std::string placed = capture::WxsBytes(captured, Server(), "[INSTALLDIR]Srv.dll");
    EXPECT_NE(std::string::npos, placed.find("<RegistryValue Type=\"string\" Value=\"[INSTALLDIR]Srv.dll\"/>"))
        << placed;
    said = err.Stop();
    const std::string unheld = "The installer source leaves out HKEY_CLASSES_ROOT\\CLSID\\{1}\\InprocServer32, "
                               "value \"Q\": an installer holds no value of type 11.\n";
    // The same line comes twice because WxsBytes ran twice on the same keys, once for each way of
    // placing the server.
    EXPECT_EQ(unheld + unheld, said);
}

TEST(CaptureOutput, ManifestTakesTheClassesOfThisFileOnly)
{
    Captured captured;
    // Class {1} counts as this server's although its path is quoted, lies in another directory and
    // differs in case: the file name alone decides. Class {2} names Other.dll and is left out.
    captured.keys = {
        {"HKEY_CLASSES_ROOT\\CLSID\\{1}", {Text("", "Ours & <theirs>")}},
        {"HKEY_CLASSES_ROOT\\CLSID\\{1}\\InprocServer32", {Text("", "\"C:\\Other\\srv.DLL\"")}},
        {"HKEY_CLASSES_ROOT\\CLSID\\{2}", {Text("", "Another file's")}},
        {"HKEY_CLASSES_ROOT\\CLSID\\{2}\\InprocServer32", {Text("", "C:\\Apps\\Other.dll")}},
        // A ProgID that only its own key names.
        {"HKEY_CLASSES_ROOT\\Srv.Thing", {Text("", "Thing")}},
        {"HKEY_CLASSES_ROOT\\Srv.Thing\\CLSID", {Text("", "{1}")}},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Srv", {Text("Setting", "1")}},
    };
    CaughtStderr err;
    std::string manifest = capture::ManifestBytes(captured, Server(), "Srv", "1.2.3.4");
    std::string said = err.Stop();
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
              "  <assemblyIdentity type=\"win32\" name=\"Srv\" version=\"1.2.3.4\" processorArchitecture=\"amd64\"/>\n"
              "  <file name=\"Srv.dll\">\n"
              "    <comClass clsid=\"{1}\" progid=\"Srv.Thing\" description=\"Ours &amp; &lt;theirs&gt;\"/>\n"
              "  </file>\n"
              "</assembly>\n",
              manifest);
    // A class left out is reported once, by its top key; its InprocServer32 gets no line of its
    // own. The ProgID's keys are not reported, since they went into the comClass element.
    EXPECT_EQ("The manifest leaves out: HKEY_CLASSES_ROOT\\CLSID\\{2}\n"
              "The manifest leaves out: HKEY_LOCAL_MACHINE\\SOFTWARE\\Srv\n",
              said);
}

}  // namespace
