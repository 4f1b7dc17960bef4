/*
 * A bare look at the class registrations of this process's registry view,
 * for the real-server suite to hold the tool's output against. It shares
 * no code with the tool: it reads the registry with the wide functions and
 * turns every name and value into the ANSI code page exactly, a character
 * the code page cannot hold becoming "?", never a look-alike.
 *
 *   classlist progids       every name under HKLM\SOFTWARE\Classes, sub-keys
 *                           by index and then values by index, that holds
 *                           exactly one dot and does not begin with it; one
 *                           a line
 *   classlist servers       for each sub-key of HKLM\SOFTWARE\Classes\CLSID
 *                           by index whose InprocServer32 key has a default
 *                           value: "<key>\t<type>\t<data>", the type as a
 *                           number, the data for the string types only
 *   classlist clsid NAME    the default value of HKLM\SOFTWARE\Classes\NAME\CLSID
 *                           as "<type>\t<data>", nothing when there is none;
 *                           "absent" when there is no such key
 *
 * Lines end as text-mode output ends them, as the tool's do. Exit code 0,
 * or 2 for a wrong command line or a registry that could not be read.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const wchar_t kClasses[] = L"SOFTWARE\\Classes";
const wchar_t kClsid[] = L"SOFTWARE\\Classes\\CLSID";
// Longest key name the registry allows, and its terminator.
const DWORD kNameSize = 256;

std::string Ansi(const wchar_t* text, size_t length)
{
    if (length == 0)
        return std::string();
    int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, (int)length, nullptr, 0, "?", nullptr);
    std::string out((size_t)size, '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, (int)length, &out[0], size, "?", nullptr);
    return out;
}

std::wstring Wide(const char* text)
{
    int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out((size_t)size, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], size);
    out.resize(wcslen(out.c_str()));
    return out;
}

bool IsProgId(const std::string& name)
{
    size_t dot = name.find('.');
    return dot != std::string::npos && dot != 0 && name.find('.', dot + 1) == std::string::npos;
}

// A key's default value: its type and, for the string types, its text
// without the terminator. False when there is no default value.
bool ReadDefault(HKEY key, DWORD& type, std::string& text)
{
    DWORD size = 0;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, nullptr, nullptr, &type, (BYTE*)data.data(), &size) != ERROR_SUCCESS)
        return false;
    text.clear();
    if (type == REG_SZ || type == REG_EXPAND_SZ)
        text = Ansi(data.data(), wcslen(data.data()));
    return true;
}

// Calls each(name, length) for every sub-key of key, by index. False when
// the enumeration failed.
template <class Each>
bool ForEachSubKey(HKEY key, Each each)
{
    wchar_t name[kNameSize];
    for (DWORD index = 0;; ++index) {
        DWORD length = kNameSize;
        LONG status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            return true;
        if (status != ERROR_SUCCESS)
            return false;
        each(name, length);
    }
}

void PrintIfProgId(const wchar_t* name, DWORD length)
{
    std::string text = Ansi(name, length);
    if (IsProgId(text))
        printf("%s\n", text.c_str());
}

int ListProgIds()
{
    HKEY root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClasses, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return 2;
    if (!ForEachSubKey(root, PrintIfProgId))
        return 2;
    // Value names may be longer than key names.
    std::vector<wchar_t> valueName(16384);
    for (DWORD index = 0;; ++index) {
        DWORD length = (DWORD)valueName.size();
        LONG status = RegEnumValueW(root, index, valueName.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            return 2;
        PrintIfProgId(valueName.data(), length);
    }
    RegCloseKey(root);
    return 0;
}

int ListServers()
{
    HKEY root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClsid, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return 2;
    bool listed = ForEachSubKey(root, [root](const wchar_t* name, DWORD length) {
        std::wstring serverKey = std::wstring(name, length) + L"\\InprocServer32";
        HKEY server;
        if (RegOpenKeyExW(root, serverKey.c_str(), 0, KEY_READ, &server) != ERROR_SUCCESS)
            return;
        DWORD type = 0;
        std::string data;
        if (ReadDefault(server, type, data))
            printf("%s\t%lu\t%s\n", Ansi(name, length).c_str(), (unsigned long)type, data.c_str());
        RegCloseKey(server);
    });
    RegCloseKey(root);
    return listed ? 0 : 2;
}

int ShowClsid(const char* progId)
{
    std::wstring path = std::wstring(kClasses) + L"\\" + Wide(progId) + L"\\CLSID";
    HKEY key;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND)
        printf("absent\n");
    if (status != ERROR_SUCCESS)
        return 0;
    DWORD type = 0;
    std::string data;
    if (ReadDefault(key, type, data))
        printf("%lu\t%s\n", (unsigned long)type, data.c_str());
    RegCloseKey(key);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "progids") == 0)
        return ListProgIds();
    if (argc == 2 && strcmp(argv[1], "servers") == 0)
        return ListServers();
    if (argc == 3 && strcmp(argv[1], "clsid") == 0)
        return ShowClsid(argv[2]);
    fprintf(stderr, "usage: classlist progids | servers | clsid NAME\n");
    return 2;
}
