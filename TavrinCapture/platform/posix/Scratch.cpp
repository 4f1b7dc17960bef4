/*
 * TavrinCapture/: tavrin-capture (see Capture.h). POSIX side of Scratch.h.
 *
 * The scratch registry is a store of its own in a directory that mkdtemp
 * makes private to this user, named to the registry layer through
 * TAVRIN_REGISTRY for the call, and read back with tavrin-store's export.
 * The directory goes also when the process ends in the call: after a
 * crash by the crash guard's cleanup, once the guard has said what
 * happened; when it is told to end (an interrupt, a hang-up, a kill that
 * can be caught) by a handler here; then the process ends as it would
 * have ended.
 */
#include "Scratch.h"

#include "TavrinStore/StoreTransfer.h"
#include "regfile/RegFile.h"
#include "regstore/SqliteStore.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace capture {

namespace {

const char kStoreVariable[] = "TAVRIN_REGISTRY";
const char kStoreName[] = "/registry.db";
const size_t kPathSize = 4096;

// What a signal handler removes: made before the call, so that the
// handler only unlinks.
char g_dir[kPathSize];
char g_files[1 + sizeof regdb::kSideFileSuffixes / sizeof regdb::kSideFileSuffixes[0]][kPathSize];

// The signals by which a process is told to end. Those of a crash are the
// crash guard's.
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_before[sizeof kEndingSignals / sizeof kEndingSignals[0]];

void RemoveScratch()
{
    for (const char* file : g_files)
        unlink(file);
    rmdir(g_dir);
}

void OnEndingSignal(int signal)
{
    RemoveScratch();
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; i++)
        if (kEndingSignals[i] == signal)
            sigaction(signal, &g_before[i], nullptr);
    // Delivered once this handler returns, by what was there before.
    raise(signal);
}

void CatchEndingSignals(bool on)
{
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; i++) {
        if (on) {
            struct sigaction action;
            memset(&action, 0, sizeof action);
            action.sa_handler = OnEndingSignal;
            sigemptyset(&action.sa_mask);
            sigaction(kEndingSignals[i], &action, &g_before[i]);
        } else {
            sigaction(kEndingSignals[i], &g_before[i], nullptr);
        }
    }
}

// Turns a registry editor file back into keys and values.
class CapturedSink : public regfile::Sink {
public:
    explicit CapturedSink(Captured* captured) : captured_(captured) {}

    bool OpenKey(const regfile::KeyPath& path) override
    {
        Key key;
        for (std::string_view name : path) {
            if (!key.path.empty())
                key.path += '\\';
            key.path += name;
        }
        captured_->keys.push_back(std::move(key));
        return true;
    }
    bool DeleteKeyTree(const regfile::KeyPath&) override { return true; }
    bool SetValue(std::string_view name, DWORD type, std::string_view data) override
    {
        captured_->keys.back().values.push_back({std::string(name), type, std::string(data)});
        return true;
    }
    bool DeleteValue(std::string_view) override { return true; }
    std::string Failure() const override { return {}; }

private:
    Captured* captured_;
};

// The scratch store's keys, through its export.
bool ReadBack(const std::string& store, Captured* captured, std::string* reason)
{
    regdb::Database db;
    LONG status = db.Open(store, regdb::OpenMode::kRead, reason);
    if (status != ERROR_SUCCESS)
        return false;
    std::string text;
    regfile::Writer writer(regfile::Encoding::kUtf8, [&](const char* data, size_t size) {
        text.append(data, size);
        return true;
    });
    status = storetool::Export(db, nullptr, writer);
    db.Close();
    if (status != ERROR_SUCCESS) {
        *reason = "the export failed with status " + std::to_string(status);
        return false;
    }
    CapturedSink sink(captured);
    regfile::ReadError error;
    if (!regfile::ReadRegFile(text, sink, &error)) {
        *reason = error.reason;
        return false;
    }
    return true;
}

}  // namespace

const bool kServersTakeManifests = false;

HRESULT CaptureRegistration(ServerEntryPoint entry, const char* filePath, const char* entryName,
                            Captured* captured)
{
    const char* tmp = getenv("TMPDIR");
    int length = snprintf(g_dir, sizeof g_dir, "%s/tavrin-capture.XXXXXX", tmp && tmp[0] == '/' ? tmp : "/tmp");
    if (length < 0 || (size_t)length + sizeof kStoreName + 16 > sizeof g_dir || !mkdtemp(g_dir)) {
        Advise("Cannot make the scratch registry's directory: %s\n", strerror(errno));
        return E_FAIL;
    }
    std::string store = std::string(g_dir) + kStoreName;
    snprintf(g_files[0], kPathSize, "%s", store.c_str());
    for (size_t i = 0; i < sizeof regdb::kSideFileSuffixes / sizeof regdb::kSideFileSuffixes[0]; i++)
        snprintf(g_files[i + 1], kPathSize, "%s%s", store.c_str(), regdb::kSideFileSuffixes[i]);

    const char* before = getenv(kStoreVariable);
    std::string saved = before ? before : "";
    setenv(kStoreVariable, store.c_str(), 1);
    CatchEndingSignals(true);
    PlatformSetCrashCleanup(RemoveScratch);
    HRESULT result = PlatformCallEntryPoint(entry, filePath, entryName);
    PlatformSetCrashCleanup(nullptr);
    CatchEndingSignals(false);
    if (before)
        setenv(kStoreVariable, saved.c_str(), 1);
    else
        unsetenv(kStoreVariable);

    std::string reason;
    if (SUCCEEDED(result) && !ReadBack(store, captured, &reason)) {
        Advise("Cannot read the scratch registry back: %s\n", reason.c_str());
        result = E_FAIL;
    }
    RemoveScratch();
    return result;
}

ServerFile DescribeServer(HMODULE module)
{
    ServerFile server;
    char path[kPathSize];
    DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length > 0 && length < sizeof path)
        server.path.assign(path, length);
    size_t slash = server.path.rfind('/');
    server.name = slash == std::string::npos ? server.path : server.path.substr(slash + 1);
    server.bits = PlatformBuildBits();
    return server;
}

void StdoutAsBytes()
{
}

}  // namespace capture
