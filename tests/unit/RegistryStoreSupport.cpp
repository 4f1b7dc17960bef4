/*
 * Wraps the Win32 registry calls in short forms that take names and byte strings and give back
 * statuses, values or lists of names. Open and Create null the caller's key first and leave
 * closing it to the caller, while CreateWithValue and Query close the key they opened themselves.
 * ExpectValueAt compares what Query returns. Unprivileged stands apart: it runs a check in this
 * process or, as root, in a forked child that sends its report back through a pipe.
 */
#include "unit/RegistryStoreSupport.h"

#include "support/TestProcess.h"

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace storetest {



LONG Open(HKEY root, const char* subKey, REGSAM access, HKEY* key)
{
    *key = nullptr;
    return RegOpenKeyExA(root, subKey, 0, access, key);
}

LONG Create(HKEY root, const char* subKey, HKEY* key, DWORD* disposition)
{
    *key = nullptr;
    return RegCreateKeyExA(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key,
                           disposition);
}

LONG Set(HKEY key, const char* name, DWORD type, const std::string& data)
{
    return RegSetValueExA(key, name, 0, type, (const BYTE*)data.data(), (DWORD)data.size());
}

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

Data Query(HKEY root, const char* subKey, const char* name)
{
    Data d;
    HKEY key;
    d.status = Open(root, subKey, KEY_READ, &key);
    if (d.status != ERROR_SUCCESS)
        return d;
    // A value longer than these 4096 bytes comes back as ERROR_MORE_DATA in status, with bytes
    // left empty.
    std::vector<BYTE> buffer(kDataSize);
    DWORD size = kDataSize;
    d.status = RegQueryValueExA(key, name, nullptr, &d.type, buffer.data(), &size);
    if (d.status == ERROR_SUCCESS)
        d.bytes.assign((const char*)buffer.data(), size);
    RegCloseKey(key);
    return d;
}

void ExpectValueAt(const char* file, int line, HKEY root, const char* subKey, const char* name, DWORD type,
                   const std::string& bytes)
{
    ::testing::ScopedTrace trace(file, line, std::string(subKey) + " : " + (name ? name : "(default)"));
    Data d = Query(root, subKey, name);
    ASSERT_EQ(ERROR_SUCCESS, d.status);
    EXPECT_EQ(type, d.type);
    EXPECT_EQ(HexList(bytes), HexList(d.bytes));
}

namespace {

// Every name that enumerate gives for key, from index 0 to the first failure.
template <typename Enumerate>
std::vector<std::string> NamesBy(HKEY key, Enumerate enumerate)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; i++) {
        char name[kNameSize];
        // The call takes the room in chars and leaves the name's length there, so it is set again
        // for each index.
        DWORD chars = kNameSize;
        if (enumerate(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, chars);
    }
    return names;
}

}  // namespace

std::vector<std::string> SubKeyNames(HKEY key)
{
    return NamesBy(key, RegEnumKeyExA);
}

std::vector<std::string> ValueNames(HKEY key)
{
    return NamesBy(key, RegEnumValueA);
}

std::string Unprivileged(const std::function<std::string()>& check, bool* skipped)
{
    *skipped = false;
    if (geteuid() != 0)
        return check();
    struct passwd* nobody = getpwnam("nobody");
    if (!nobody) {
        *skipped = true;
        return std::string();
    }
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed\n";
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed\n";
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        // The group goes first: once the user is no longer root, setgid would be refused.
        if (setgid(gid) != 0 || setuid(uid) != 0)
            report = "cannot become nobody\n";
        else
            report = check();
        ssize_t written = write(fds[1], report.data(), report.size());
        // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
        // copied from the test program.
        _exit(written == (ssize_t)report.size() ? 0 : 1);
    }
    // While the parent held a write end open, the read loop below would never see the end of the
    // pipe.
    close(fds[1]);
    std::string report;
    char chunk[512];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        report.append(chunk, (size_t)n);
    close(fds[0]);
    // The wait comes after the pipe is drained, since a child with a report larger than the pipe
    // holds blocks in write until someone reads.
    if (testsupport::WaitExitCode(pid) != 0)
        report += "the child failed\n";
    return report;
}

}  // namespace storetest
