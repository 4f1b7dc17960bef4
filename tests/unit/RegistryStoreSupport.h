/*
 * What the tests of the Linux registry store through the Win32 functions
 * share: a few calls made short, the values and names a key holds, a run
 * as another user, and the fixture that gives every test its own directory
 * and store file, named by TAVRIN_REGISTRY.
 */
#ifndef TAVRIN_TESTS_UNIT_REGISTRYSTORESUPPORT_H
#define TAVRIN_TESTS_UNIT_REGISTRYSTORESUPPORT_H

#include <gtest/gtest.h>

#include "Platform.h"
#include "support/StderrCapture.h"
#include "support/TestBytes.h"
#include "support/TestEnv.h"
#include "support/TestFiles.h"

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace storetest {

namespace fs = std::filesystem;

using testsupport::HexList;
using testsupport::ReadBytes;
using testsupport::StderrCapture;
using testsupport::Sz;
using testsupport::Utf16Le;
using testsupport::WriteBytes;

const DWORD kNameSize = 512;
const DWORD kDataSize = 4096;

LONG Open(HKEY root, const char* subKey, REGSAM access, HKEY* key);
LONG Create(HKEY root, const char* subKey, HKEY* key, DWORD* disposition = nullptr);
LONG Set(HKEY key, const char* name, DWORD type, const std::string& data);
// Creates root\subKey and sets one value in it.
LONG CreateWithValue(HKEY root, const char* subKey, const char* name, DWORD type, const std::string& data);

struct Data {
    LONG status = -1;
    DWORD type = 0;
    std::string bytes;
};

// The value name of root\subKey, or the status that kept it from being read.
Data Query(HKEY root, const char* subKey, const char* name);

// Expects the value name of root\subKey to be of type and hold bytes; a
// failure names the caller's line.
void ExpectValueAt(const char* file, int line, HKEY root, const char* subKey, const char* name, DWORD type,
                   const std::string& bytes);
#define ExpectValue(...) storetest::ExpectValueAt(__FILE__, __LINE__, __VA_ARGS__)

std::vector<std::string> SubKeyNames(HKEY key);
std::vector<std::string> ValueNames(HKEY key);

// Runs check where no file is writable by its owner alone: in a child
// that has become nobody when the tests run as root (root may write every
// file), else in this process. Returns what check reported; *skipped when
// there is no user to become.
std::string Unprivileged(const std::function<std::string()>& check, bool* skipped);

using EnvVar = testsupport::SavedEnv;

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testsupport::MakeTempDir("regstore");
        ASSERT_FALSE(dir_.empty());
        UseStore(dir_ / "registry.db");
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
    // The write-ahead log comes along: what it holds is the store's too.
    void ReloadFromCopy()
    {
        fs::path copy = dir_ / ("copy" + std::to_string(++copies_) + ".db");
        fs::copy_file(store_, copy);
        std::error_code none;
        fs::copy_file(store_.string() + "-wal", copy.string() + "-wal", none);
        UseStore(copy);
    }

    // Files in the test's directory that are neither a database the test
    // made, with the write-ahead log and index SQLite keeps beside it, nor
    // the test's own capture of standard error: a journal left behind, or
    // any file of the layer's own.
    std::vector<std::string> StrayFiles() const
    {
        std::vector<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
            std::string name = e.path().filename().string();
            bool database = false;
            for (const char* end : {".db", ".db-wal", ".db-shm"}) {
                size_t n = strlen(end);
                database = database || (name.size() > n && name.compare(name.size() - n, n, end) == 0);
            }
            if (e.is_regular_file() && !database && name != "stderr.txt")
                found.push_back(name);
        }
        return found;
    }

    EnvVar savedRegistry_{"TAVRIN_REGISTRY"};
    fs::path dir_;
    fs::path store_;
    int copies_ = 0;
};

}  // namespace storetest

#endif  // TAVRIN_TESTS_UNIT_REGISTRYSTORESUPPORT_H
