/*
 * How the registry store scales: the time to load a store, and to step
 * through every sub-key of the classes root as the tool's listing does,
 * for 10 000 and 100 000 ProgIDs. Each ProgID brings what a registered
 * server leaves: the ProgID key with its CLSID sub-key, and the CLSID's key
 * with InprocServer32, so four keys and five values.
 *
 * Loading should grow with the file's size, whether the file is the store
 * as the layer writes it or a foreign export in no particular order, and
 * one enumeration step should cost the same at any index: each benchmark
 * reports its fit to O(N).
 *
 * The stores are made once per size in a temporary directory. A load
 * iteration points TAVRIN_REGISTRY at the other of two identical copies,
 * so that the next open of a root key reads the whole file again.
 */
#include <benchmark/benchmark.h>

#include "Platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

const DWORD kTextSize = 1024;  // the tool's name and class arrays
const int kShuffleStep = 7919;  // a prime: stepping by it visits every index once

fs::path g_dir;

struct StoreFiles {
    std::string copies[2];  // the store as the layer writes it, twice
    std::string exports[2]; // the same keys as an export in scrambled order, twice
};

std::string ClsidText(int i)
{
    char text[64];
    snprintf(text, sizeof text, "{%08X-0000-4000-8000-%012X}", (unsigned)i, (unsigned)i);
    return text;
}

// Sections of n ProgIDs, in an order that is neither sorted nor reversed.
std::string ScrambledExport(int n)
{
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    const std::string classes = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\";
    for (int k = 0; k < n; k++) {
        int i = (int)(((long long)k * kShuffleStep) % n);
        std::string progId = "Server" + std::to_string(i) + ".Control";
        std::string clsid = ClsidText(i);
        text += classes + progId + "]\n@=\"Server " + std::to_string(i) + " Control\"\n\n";
        text += classes + progId + "\\CLSID]\n@=\"" + clsid + "\"\n\n";
        text += classes + "CLSID\\" + clsid + "]\n@=\"Server " + std::to_string(i) + " Control\"\n\n";
        text += classes + "CLSID\\" + clsid + "\\InprocServer32]\n@=\"C:\\\\Windows\\\\System32\\\\server" +
                std::to_string(i) + ".ocx\"\n\"ThreadingModel\"=\"Apartment\"\n\n";
    }
    return text;
}

void WriteText(const std::string& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

const StoreFiles& FilesFor(int n)
{
    static std::map<int, StoreFiles> made;
    auto it = made.find(n);
    if (it != made.end())
        return it->second;
    StoreFiles files;
    std::string base = (g_dir / ("store" + std::to_string(n))).string();
    std::string text = ScrambledExport(n);
    for (int c = 0; c < 2; c++) {
        files.exports[c] = base + "-export" + std::to_string(c) + ".reg";
        WriteText(files.exports[c], text);
    }
    // One change makes the layer write the store in its own form.
    std::string own = base + "-own.reg";
    WriteText(own, text);
    setenv("TAVRIN_REGISTRY", own.c_str(), 1);
    RegSetValueExA(HKEY_CURRENT_USER, "bench", 0, REG_SZ, (const BYTE*)"", 1);
    RegDeleteValueA(HKEY_CURRENT_USER, "bench");
    for (int c = 0; c < 2; c++) {
        files.copies[c] = base + "-copy" + std::to_string(c) + ".reg";
        fs::copy_file(own, files.copies[c], fs::copy_options::overwrite_existing);
    }
    return made.emplace(n, files).first->second;
}

void LoadEach(benchmark::State& state, const std::string (&files)[2])
{
    // Kept across runs: a run that began on the file loaded last would read nothing.
    static int which = 0;
    for (auto _ : state) {
        setenv("TAVRIN_REGISTRY", files[which].c_str(), 1);
        which ^= 1;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", 0, KEY_READ, &key) != ERROR_SUCCESS) {
            state.SkipWithError("the store did not load");
            return;
        }
        RegCloseKey(key);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)fs::file_size(files[0]));
    state.SetComplexityN(state.range(0));
}

void BM_LoadStore(benchmark::State& state)
{
    LoadEach(state, FilesFor((int)state.range(0)).copies);
}

void BM_LoadScrambledExport(benchmark::State& state)
{
    LoadEach(state, FilesFor((int)state.range(0)).exports);
}

// All sub-keys of the classes root by index, with the arguments the tool's
// listing gives: a name and a class array of 1024 and a last-write time.
void BM_EnumerateClassesRoot(benchmark::State& state)
{
    const StoreFiles& files = FilesFor((int)state.range(0));
    setenv("TAVRIN_REGISTRY", files.copies[0].c_str(), 1);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        state.SkipWithError("the store did not load");
        return;
    }
    DWORD entries = 0;
    for (auto _ : state) {
        char name[kTextSize];
        char cls[kTextSize];
        FILETIME written;
        DWORD index = 0;
        for (;; index++) {
            DWORD nameChars = kTextSize;
            DWORD classChars = kTextSize;
            LONG status = RegEnumKeyExA(key, index, name, &nameChars, nullptr, cls, &classChars, &written);
            if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
                break;
            benchmark::DoNotOptimize(name[0]);
        }
        entries = index;
    }
    RegCloseKey(key);
    state.SetItemsProcessed((int64_t)state.iterations() * entries);
    state.counters["per_step"] =
        benchmark::Counter((double)entries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetComplexityN(state.range(0));
}

// One step at a fixed index of the 100 000-ProgID classes root, over and
// over: the same cost at the first, the middle and the last index shows
// that no step walks from the start.
void BM_EnumerationStepAt(benchmark::State& state)
{
    const int n = 100000;
    const StoreFiles& files = FilesFor(n);
    setenv("TAVRIN_REGISTRY", files.copies[0].c_str(), 1);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        state.SkipWithError("the store did not load");
        return;
    }
    DWORD index = (DWORD)((int64_t)n * state.range(0) / 100);
    char name[kTextSize];
    char cls[kTextSize];
    FILETIME written;
    for (auto _ : state) {
        DWORD nameChars = kTextSize;
        DWORD classChars = kTextSize;
        LONG status = RegEnumKeyExA(key, index, name, &nameChars, nullptr, cls, &classChars, &written);
        benchmark::DoNotOptimize(status);
    }
    RegCloseKey(key);
}

BENCHMARK(BM_LoadStore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_LoadScrambledExport)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_EnumerateClassesRoot)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
BENCHMARK(BM_EnumerationStepAt)->ArgName("percent")->Arg(0)->Arg(50)->Arg(100);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::string dir = (fs::temp_directory_path() / "registry-bench-XXXXXX").string();
    if (!mkdtemp(&dir[0])) {
        perror("registry_bench: mkdtemp");
        return 1;
    }
    g_dir = dir;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
