/*
 * Windows: the registry's names and strings as the tool and the library
 * read them through the 8-bit functions, exact or with "?", never a
 * look-alike; the lookups that must not match such a name; the registry
 * view the tool selects. Keys are written through the wide functions, as
 * a server whose names the code page cannot hold writes them.
 */
#include "Tavrin/Tavrin.h"

#include "unit/platform/TestRegistry.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>

namespace {

// Neither has a character of its own in Windows-1252, the code page of
// the test runs; the best fit of both is "O".
const wchar_t kOmega[] = L"\u03A9";

class RegistryTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tag_ = std::to_wstring(testplatform::ProcessId());
        base_ = L"Software\\TavrinTextTest-" + tag_;
    }

    void TearDown() override
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
        for (const std::wstring& key : classes_)
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\" + key).c_str());
        PlatformSelectRegistryView(0);
    }

    // Makes root\name and sets its value valueName (null: the default) to
    // text, when text is given.
    static void SetWide_(const char* file, int line, HKEY root, const std::wstring& name, const wchar_t* valueName,
                         const wchar_t* text, REGSAM view = 0)
    {
        ::testing::ScopedTrace caller(file, line, "called from here");
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 KEY_ALL_ACCESS | view, nullptr, &key, nullptr));
        if (text) {
            EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, valueName, 0, REG_SZ, (const BYTE*)text,
                                                    (DWORD)((wcslen(text) + 1) * sizeof(wchar_t))));
        }
        RegCloseKey(key);
    }

    HKEY OpenBase()
    {
        HKEY key = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, KEY_READ, &key));
        return key;
    }

    std::wstring tag_;
    std::wstring base_;
    std::vector<std::wstring> classes_;  // made under HKLM\Software\Classes
};

#define SetWide(...) SetWide_(__FILE__, __LINE__, __VA_ARGS__)

TEST_F(RegistryTextTest, KeyNamesTheCodePageCannotHoldComeWithQuestionMarks)
{
    SetWide(HKEY_CURRENT_USER, base_ + L"\\" + kOmega + L"mega.Obj", nullptr, nullptr);
    SetWide(HKEY_CURRENT_USER, base_ + L"\\plain.Obj", nullptr, nullptr);
    SetWide(HKEY_CURRENT_USER, base_ + L"\\\u00E9t\u00E9.Obj", nullptr, nullptr);
    HKEY key = OpenBase();
    std::map<std::string, int> names;  // name -> exact
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD chars = sizeof name;
        if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        EXPECT_EQ(strlen(name), chars);
        names[name] = PlatformRegistryTextExact();
    }
    RegCloseKey(key);
    const std::map<std::string, int> expected = {{"?mega.Obj", 0}, {"plain.Obj", 1}, {"\xE9t\xE9.Obj", 1}};
    EXPECT_EQ(expected, names);
}

TEST_F(RegistryTextTest, StringDataAndValueNamesAreConvertedExactlyWithTheirSizes)
{
    std::wstring path = std::wstring(L"C:\\") + kOmega + L"mega\\x.dll";
    SetWide(HKEY_CURRENT_USER, base_, nullptr, path.c_str());
    std::wstring valueName = std::wstring(kOmega) + L"v";
    SetWide(HKEY_CURRENT_USER, base_, valueName.c_str(), L"C:\\\u00E9\\y.dll");
    HKEY key = OpenBase();

    char data[64];
    DWORD type = REG_NONE, size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, nullptr, nullptr, &type, (BYTE*)data, &size));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_STREQ("C:\\?mega\\x.dll", data);
    EXPECT_EQ(15u, size);
    EXPECT_EQ(0, PlatformRegistryTextExact());

    // Read with the sub-key in one call: the same text, and marked so.
    size = sizeof data;
    std::string narrowBase(base_.begin(), base_.end());
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_CURRENT_USER, narrowBase.c_str(), nullptr, RRF_RT_REG_SZ | RRF_NOEXPAND,
                                          &type, data, &size));
    EXPECT_STREQ("C:\\?mega\\x.dll", data);
    EXPECT_EQ(15u, size);
    EXPECT_EQ(0, PlatformRegistryTextExact());

    // The size alone, and a buffer one byte short: as the 8-bit function.
    size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(15u, size);
    size = 14;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, nullptr, nullptr, nullptr, (BYTE*)data, &size));
    EXPECT_EQ(15u, size);

    // Enumerated: the value name too, with the data of that very value.
    std::map<std::string, std::pair<std::string, int>> values;
    for (DWORD i = 0;; ++i) {
        char name[64];
        DWORD chars = sizeof name;
        size = sizeof data;
        if (RegEnumValueA(key, i, name, &chars, nullptr, &type, (BYTE*)data, &size) != ERROR_SUCCESS)
            break;
        values[name] = {data, PlatformRegistryTextExact()};
    }
    RegCloseKey(key);
    const std::map<std::string, std::pair<std::string, int>> expected = {
        {"", {"C:\\?mega\\x.dll", 0}},
        {"?v", {"C:\\\xE9\\y.dll", 0}},
    };
    EXPECT_EQ(expected, values);

    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key));
    size = sizeof data;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "no such value", nullptr, nullptr, (BYTE*)data, &size));
    RegCloseKey(key);
}

// The key's look-alike name ("Omega...") and its "?" text both name
// nothing that the lookup may take.
TEST_F(RegistryTextTest, ALookupNeverMatchesANameTheCodePageCannotHold)
{
    std::wstring progId = std::wstring(kOmega) + L"tavtext" + tag_ + L".Obj";
    classes_.push_back(progId);
    SetWide(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + progId + L"\\CLSID", nullptr, L"{tavtext}");
    std::string tag(tag_.begin(), tag_.end());
    char clsid[TAVRIN_TEXT_SIZE];
    EXPECT_EQ(0, FindObjectClsid(("Otavtext" + tag).c_str(), clsid, sizeof clsid));
    EXPECT_EQ(0, FindObjectClsid(("?tavtext" + tag).c_str(), clsid, sizeof clsid));
}

// The server's directory does not take part in its file name; loading it
// is refused later, by the resolution.
TEST_F(RegistryTextTest, AServerInADirectoryTheCodePageCannotHoldIsFoundByItsName)
{
    std::wstring clsid = L"{7A5E7E57-0000-0000-0000-" + tag_ + L"}";
    classes_.push_back(L"CLSID\\" + clsid);
    std::wstring path = std::wstring(L"C:\\") + kOmega + L"mega\\tavtext" + tag_ + L".dll";
    SetWide(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\" + clsid + L"\\InprocServer32", nullptr, path.c_str());
    std::string tag(tag_.begin(), tag_.end());
    char found[TAVRIN_TEXT_SIZE] = "";
    EXPECT_EQ(1, FindServerClsid(("tavtext" + tag).c_str(), found, sizeof found));
    EXPECT_EQ(std::string(clsid.begin(), clsid.end()), found);
}

// Under WOW64 and on 64-bit Windows there are two views of the classes;
// the other one is read only while it is selected.
TEST_F(RegistryTextTest, TheOtherViewIsReadWhileSelected)
{
    BOOL wow64 = FALSE;
    if (sizeof(void*) == 4 && (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64)) {
        EXPECT_EQ(0, PlatformSelectRegistryView(1));
        GTEST_SKIP() << "a 32-bit system has one view";
    }
    REGSAM other = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    std::wstring clsid = L"{7A5E7E58-0000-0000-0000-" + tag_ + L"}";
    std::wstring name = L"Software\\Classes\\CLSID\\" + clsid;
    SetWide(HKEY_LOCAL_MACHINE, name, nullptr, L"other view", other);
    std::string narrow(name.begin(), name.end());

    HKEY key;
    char text[32];
    DWORD size = sizeof text;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, narrow.c_str(), 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegGetValueA(HKEY_LOCAL_MACHINE, narrow.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text, &size));
    ASSERT_EQ(1, PlatformSelectRegistryView(1));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, narrow.c_str(), 0, KEY_READ, &key));
    RegCloseKey(key);
    size = sizeof text;
    EXPECT_EQ(ERROR_SUCCESS,
              RegGetValueA(HKEY_LOCAL_MACHINE, narrow.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text, &size));
    EXPECT_STREQ("other view", text);
    EXPECT_EQ(1, PlatformSelectRegistryView(0));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, narrow.c_str(), 0, KEY_READ, &key));
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), other, 0);
}

}  // namespace

// The conversions' arrays are the only things here that can fail; their
// failure is a status, as the system's own functions give it, and never
// an exception across the C boundary. A class array of nearly 4 Gi
// characters is past what a 32-bit heap can ever give, so it fails at
// once; a 64-bit process would go and look for the memory.
TEST_F(RegistryTextTest, AnArrayTheHeapCannotGiveIsOutOfMemory)
{
    if (sizeof(void*) != 4)
        GTEST_SKIP() << "only a 32-bit heap refuses such an array at once";
    SetWide(HKEY_CURRENT_USER, base_ + L"\\key", nullptr, nullptr);
    HKEY base = OpenBase();
    char name[256];
    DWORD nameChars = sizeof name;
    char classText[16];
    DWORD classChars = 0xFFFFFFF0u;
    EXPECT_EQ(ERROR_OUTOFMEMORY,
              RegEnumKeyExA(base, 0, name, &nameChars, nullptr, classText, &classChars, nullptr));
    RegCloseKey(base);
}
