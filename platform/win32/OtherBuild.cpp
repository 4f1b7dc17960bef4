/*
 * Windows side: the two bitnesses. Implementation here must contain only
 * Win32 specific code.
 *
 * A process loads only modules of its own machine type, and reads the
 * class registrations of its own registry view: a 32-bit registration
 * keeps its CLSID under the 32-bit view. The 64-bit package therefore
 * ships the 32-bit build beside the 64-bit one, and the 64-bit tool hands
 * such a file to it.
 */
#include "Platform.h"

#include <stdio.h>
#include <string.h>

namespace {

const char* g_build32Name = "tavrin32.exe";
const char* g_build64Name = "tavrin.exe";

// Offsets in the image headers, as the PE format lays them out.
const DWORD kDosHeaderSize = 64;
const DWORD kPeOffsetAt = 0x3c;  // e_lfanew: where "PE\0\0" begins
const BYTE kPeSignature[4] = {'P', 'E', 0, 0};

// CreateProcess takes a command line of at most 32767 characters.
const size_t kCommandLineSize = 32768;
// The registry path of a CLSID's server key, as the tool's arrays hold it.
const size_t kKeyPathSize = 1024;

// Reads size bytes at offset; non-zero when all of them were there.
int ReadAt(HANDLE file, DWORD offset, void* buffer, DWORD size)
{
    if (SetFilePointer(file, (LONG)offset, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return 0;
    DWORD got = 0;
    return ReadFile(file, buffer, size, &got, nullptr) && got == size;
}

// A bounded text: what does not fit is dropped and the text marked cut.
struct CommandLine {
    char text[kCommandLineSize];
    size_t length;
    bool cut;
};

void Append(CommandLine& line, char c, size_t count = 1)
{
    for (size_t i = 0; i < count; ++i) {
        if (line.length + 1 >= sizeof line.text) {
            line.cut = true;
            return;
        }
        line.text[line.length++] = c;
    }
    line.text[line.length] = '\0';
}

// Appends arg as one argument that the C runtime's parsing gives back
// unchanged: in quotes, with each run of backslashes before a quote (or
// before the closing quote) doubled, and each quote escaped.
void AppendQuoted(CommandLine& line, const char* arg)
{
    if (line.length > 0)
        Append(line, ' ');
    Append(line, '"');
    size_t backslashes = 0;
    for (const char* p = arg; *p; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        Append(line, '\\', *p == '"' ? backslashes * 2 + 1 : backslashes);
        backslashes = 0;
        Append(line, *p);
    }
    Append(line, '\\', backslashes * 2);
    Append(line, '"');
}

// Lets a child process write to the same standard handle.
HANDLE InheritableStdHandle(DWORD which)
{
    HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
}

// Writes into path, of size bytes, the folder of image (up to and with its
// last separator) followed by the 32-bit build's name; non-zero when it
// fits and a file of that name is there.
int Build32Beside(const char* image, char* path, size_t size)
{
    const char* name = image;
    for (const char* p = image; *p; ++p) {
        if (*p == '\\' || *p == '/')
            name = p + 1;
    }
    size_t folder = (size_t)(name - image);
    const size_t nameSize = strlen(g_build32Name) + 1;
    if (folder + nameSize > size)
        return 0;
    memmove(path, image, folder);
    memcpy(path + folder, g_build32Name, nameSize);
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The path of the file that the running image is, through any symbolic
// link it was started by, without the "\\?\" that the system puts before
// it; non-zero when there is one that fits.
int FinalImagePath(const char* started, char* path, size_t size)
{
    HANDLE image = CreateFileA(started, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (image == INVALID_HANDLE_VALUE)
        return 0;
    char final[MAX_PATH + 8];
    DWORD length = GetFinalPathNameByHandleA(image, final, sizeof final, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(image);
    if (length == 0 || length >= sizeof final)
        return 0;
    const char* local = final;
    static const char kUnc[] = "\\\\?\\UNC\\";
    static const char kLong[] = "\\\\?\\";
    size_t skip = 0;
    if (strncmp(final, kUnc, sizeof kUnc - 1) == 0) {
        // \\?\UNC\server\share is \\server\share: the C becomes the first of
        // the two backslashes.
        skip = sizeof kUnc - 3;
        final[skip] = '\\';
    } else if (strncmp(final, kLong, sizeof kLong - 1) == 0) {
        skip = sizeof kLong - 1;
    }
    local += skip;
    size_t localLength = length - skip;
    if (localLength + 1 > size)
        return 0;
    memcpy(path, local, localLength + 1);
    return 1;
}

// The 32-bit build's path: beside the file that the running image is, so
// that a symbolic link to the tool in another folder (as a package
// manager's command alias is) still finds it; else beside the name the
// tool was started by, where a copy of the tool may have been put with its
// twin.
int FindBuild32(char* path, size_t size)
{
    char started[MAX_PATH + 1];
    DWORD length = GetModuleFileNameA(nullptr, started, sizeof started);
    if (length == 0 || length >= sizeof started)
        return 0;
    char final[MAX_PATH + 1];
    if (FinalImagePath(started, final, sizeof final) && Build32Beside(final, path, size))
        return 1;
    return Build32Beside(started, path, size);
}

}  // namespace

extern "C" {

int PlatformBuildBits(void)
{
    return (int)sizeof(void*) * 8;
}

int PlatformImageBits(const char* path)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    int bits = 0;
    BYTE dos[kDosHeaderSize];
    if (ReadAt(file, 0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z') {
        DWORD peOffset = 0;
        memcpy(&peOffset, dos + kPeOffsetAt, sizeof peOffset);
        BYTE signature[4];
        WORD machine = 0;
        if (ReadAt(file, peOffset, signature, sizeof signature) &&
            memcmp(signature, kPeSignature, sizeof signature) == 0 &&
            ReadAt(file, peOffset + sizeof signature, &machine, sizeof machine)) {
            if (machine == IMAGE_FILE_MACHINE_I386)
                bits = 32;
            else if (machine == IMAGE_FILE_MACHINE_AMD64)
                bits = 64;
        }
    }
    CloseHandle(file);
    return bits;
}

int PlatformOtherViewHasServer(const char* clsid)
{
    char path[kKeyPathSize];
    int length = snprintf(path, sizeof path, "SOFTWARE\\Classes\\CLSID\\%s\\InprocServer32", clsid);
    if (length < 0 || (size_t)length >= sizeof path)
        return 0;
    if (!PlatformSelectRegistryView(1))
        return 0;
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key);
    DWORD type = REG_NONE;
    if (status == ERROR_SUCCESS) {
        status = RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, nullptr);
        RegCloseKey(key);
    }
    PlatformSelectRegistryView(0);
    return status == ERROR_SUCCESS && type == REG_SZ;
}

const char* PlatformBuildName(int bits)
{
    return bits == 32 ? g_build32Name : g_build64Name;
}

void PlatformNameBuilds(const char* build32, const char* build64)
{
    g_build32Name = build32;
    g_build64Name = build64;
}

int PlatformRunOtherBuild(char** argv, int optionEnd, const char* file)
{
    if (PlatformBuildBits() != 64)
        return -1;
    char other[MAX_PATH + 1];
    if (!FindBuild32(other, sizeof other))
        return -1;

    // Static: far too large for the stack, and used once at a time.
    static CommandLine line;
    line.length = 0;
    line.cut = false;
    line.text[0] = '\0';
    AppendQuoted(line, other);
    for (int i = 1; i < optionEnd; ++i)
        AppendQuoted(line, argv[i]);
    AppendQuoted(line, file);
    if (line.cut)
        return -1;

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = InheritableStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = InheritableStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = InheritableStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    // CreateProcessA may write into the command line, which is ours.
    if (!CreateProcessA(other, line.text, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = (DWORD)-1;
    if (!GetExitCodeProcess(process.hProcess, &code))
        code = (DWORD)-1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return (int)code;
}

}
