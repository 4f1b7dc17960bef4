/*
 * What the Windows executable carries for Windows itself, read back from
 * the built file: the application manifest, the version resource, and no
 * symbols in a release build. A run without administrator rights cannot
 * be made under Wine, so the manifest that decides it is tested instead.
 *
 * Argument: the tool's file, as the program sees it (a path relative to
 * the directory the test runs in).
 */
#include "Platform.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string g_toolPath;
const bool kReleaseBuild = TAVRIN_TEST_EXPECT_STRIPPED != 0;

// The tool's file loaded for its resources only: nothing in it runs.
class ToolResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_ = LoadLibraryExA(g_toolPath.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(nullptr, module_) << g_toolPath << ": error " << GetLastError();
    }

    void TearDown() override
    {
        if (module_)
            FreeLibrary(module_);
    }

    std::string Manifest() const
    {
        HRSRC found = FindResourceA(module_, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
        if (!found)
            return std::string();
        HGLOBAL loaded = LoadResource(module_, found);
        const char* data = static_cast<const char*>(LockResource(loaded));
        return data ? std::string(data, SizeofResource(module_, found)) : std::string();
    }

    HMODULE module_ = nullptr;
};

BOOL CALLBACK CountName(HMODULE, LPCSTR, LPSTR, LONG_PTR count)
{
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}

TEST_F(ToolResources, OneManifestThatRunsAsInvoker)
{
    int manifests = 0;
    EnumResourceNamesA(module_, MAKEINTRESOURCEA(24), CountName, reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(1, manifests) << "the process manifest must be the only one";

    std::string manifest = Manifest();
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(std::string::npos, manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"))
        << manifest;
    // The ANSI code page stays the system's: output and registry texts are
    // 8-bit in it.
    EXPECT_EQ(std::string::npos, manifest.find("activeCodePage")) << manifest;
    EXPECT_EQ(std::string::npos, manifest.find("requireAdministrator")) << manifest;
}

TEST_F(ToolResources, ManifestNamesEverySupportedSystem)
{
    const struct {
        const char* system;
        const char* id;
    } kSystems[] = {
        {"Windows Vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"},
        {"Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
        {"Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
        {"Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
        {"Windows 10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
    };
    std::string manifest = Manifest();
    for (const auto& row : kSystems) {
        SCOPED_TRACE(row.system);
        EXPECT_NE(std::string::npos, manifest.find(std::string("<supportedOS Id=\"") + row.id + "\"/>"));
    }
}

TEST(ToolVersion, FromTheProjectAndTheBuildSettings)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(g_toolPath.c_str(), &ignored);
    ASSERT_NE(0u, size) << "no version resource";
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(g_toolPath.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize));
    ASSERT_EQ(sizeof *fixed, fixedSize);
    EXPECT_EQ(MAKELONG(TAVRIN_TEST_VERSION_MINOR, TAVRIN_TEST_VERSION_MAJOR), (LONG)fixed->dwFileVersionMS);
    EXPECT_EQ(MAKELONG(TAVRIN_TEST_VERSION_MINOR, TAVRIN_TEST_VERSION_MAJOR), (LONG)fixed->dwProductVersionMS);
    EXPECT_EQ((DWORD)VFT_APP, fixed->dwFileType);

    const std::string version = TAVRIN_TEST_VERSION;
    const struct {
        const char* name;
        std::string value;
    } kStrings[] = {
        {"ProductName", "Tavrin"},
        {"FileVersion", version},
        {"ProductVersion", version},
        {"OriginalFilename", "tavrin.exe"},
        {"Comments", std::string("Contact: ") + TAVRIN_TEST_CONTACT},
    };
    for (const auto& row : kStrings) {
        SCOPED_TRACE(row.name);
        char* text = nullptr;
        UINT length = 0;
        std::string key = std::string("\\StringFileInfo\\040904B0\\") + row.name;
        ASSERT_TRUE(VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &length));
        EXPECT_EQ(row.value, std::string(text));
    }
}

// A release build is linked without its symbol table and debug sections.
TEST(ToolImage, ReleaseCarriesNoSymbols)
{
    if (!kReleaseBuild)
        GTEST_SKIP() << "not a release build";
    std::ifstream in(g_toolPath, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    IMAGE_DOS_HEADER dos;
    memcpy(&dos, image.data(), sizeof dos);
    ASSERT_EQ(IMAGE_DOS_SIGNATURE, dos.e_magic);
    IMAGE_FILE_HEADER file;
    ASSERT_GT(image.size(), dos.e_lfanew + 4 + sizeof file);
    memcpy(&file, image.data() + dos.e_lfanew + 4, sizeof file);
    EXPECT_EQ(0u, file.PointerToSymbolTable);
    EXPECT_EQ(0u, file.NumberOfSymbols);

    size_t sections = dos.e_lfanew + 4 + sizeof file + file.SizeOfOptionalHeader;
    for (WORD i = 0; i < file.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER section;
        ASSERT_GE(image.size(), sections + (i + 1) * sizeof section);
        memcpy(&section, image.data() + sections + i * sizeof section, sizeof section);
        std::string name(reinterpret_cast<const char*>(section.Name),
                         strnlen(reinterpret_cast<const char*>(section.Name), sizeof section.Name));
        SCOPED_TRACE(name);
        // Long names, "/<offset>", live in the symbol table's strings; the
        // debug sections are the ones that have them.
        EXPECT_NE('/', name[0]);
        EXPECT_NE(0, name.compare(0, 6, ".debug"));
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: %s TOOL.EXE\n", argv[0]);
        return 2;
    }
    g_toolPath = argv[1];
    return RUN_ALL_TESTS();
}
