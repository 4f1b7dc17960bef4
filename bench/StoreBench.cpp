/*
 * How the registry store scales, measured as its users meet it: each step
 * is a whole process of the built tool or of tavrin-store, timed from
 * fork to exit, with its peak memory from wait4. For stores of 10 000,
 * 100 000 and 1 000 000 ProgIDs, each shaped as a registered server leaves
 * it:
 *
 *   [HKEY_CLASSES_ROOT\P0000042.Control]              @ = description
 *   [HKEY_CLASSES_ROOT\P0000042.Control\CLSID]        @ = {g}
 *   [HKEY_CLASSES_ROOT\CLSID\{g}\InprocServer32]      @ = server path
 *
 * brought in by tavrin-store import from a UTF-16LE file as the registry
 * editor writes it, the steps are: import; the store's size; tavrin -l
 * (the median of five runs, as -f of the last ProgID, each run followed by
 * bare_walk's of the same reads);
 * tavrin -f of the last ProgID (a walk through every ProgID); tavrin -f by
 * the last server's file name, which no ProgID begins with, and of a name
 * that nothing has (each a walk through every ProgID, then through every
 * CLSID; medians as -l's); registering the sample server (the median of
 * several runs, each after an unregistration, so that it writes); 16
 * processes registering it at once; export. Beside -l, -f of the last
 * ProgID and the two by file name, bare_walk does the same reads with
 * SQLite alone in one query each;
 * beside the import and the export, the same rows inserted (bare_import),
 * the same reads made (alternated with the export's runs, medians as
 * -l's), and both tables read front to back (bare_export);
 * the ratios are printed. Last, an import of 40 000 value deletions, whose
 * time must follow the file's size, and imports of 10 000 and 100 000
 * lines whose sections keep coming back to two keys, into a store without
 * values and into one with.
 *
 * Usage: store_bench [--sizes=10000,100000,1000000] [--dir=DIR]
 * The stores go to DIR (default: a fresh directory under $TMPDIR, removed
 * at the end); the 1 000 000 store needs about 1.5 GB there.
 */
#include "BenchShape.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bench::Clsid;
using bench::Description;
using bench::ProgId;
using bench::ServerPathEscaped;

const int kRegistrationRuns = 15;
const int kReadRuns = 5;  // -l, -f and bare_walk: the median, as one run varies by a third
const int kConcurrentWriters = 16;
const int kDeletions = 40000;
const int kRatioRuns = 3;

struct Measure {
    double seconds = 0;
    long peakKiB = 0;  // the largest peak of the processes measured
    bool ok = true;
};

double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

pid_t Start(const std::vector<std::string>& argv, const std::string& store, const char* outFile)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    setenv("TAVRIN_REGISTRY", store.c_str(), 1);
    int out = open(outFile ? outFile : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        _exit(127);
    dup2(out, 1);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Waits for pid; false when it did not exit with 0.
bool Finish(pid_t pid, const char* what, Measure* m)
{
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    m->peakKiB = std::max(m->peakKiB, usage.ru_maxrss);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        fprintf(stderr, "store_bench: %s failed (status %d)\n", what, status);
        m->ok = false;
    }
    return ok;
}

Measure RunOnce(const std::vector<std::string>& argv, const std::string& store, const char* outFile = nullptr)
{
    Measure m;
    double start = Now();
    pid_t pid = Start(argv, store, outFile);
    Finish(pid, argv[0].c_str(), &m);
    m.seconds = Now() - start;
    return m;
}

// The median time of runs calls of once, and the largest peak among them.
Measure MedianOf(int runs, const std::function<Measure()>& once)
{
    std::vector<double> times;
    Measure all;
    for (int i = 0; i < runs; i++) {
        Measure m = once();
        times.push_back(m.seconds);
        all.peakKiB = std::max(all.peakKiB, m.peakKiB);
        all.ok = all.ok && m.ok;
    }
    std::sort(times.begin(), times.end());
    all.seconds = times[times.size() / 2];
    return all;
}

// The median time of several runs, and the largest peak among them. Each
// run follows an untimed run of before (when given), so that every timed
// run makes its changes anew.
Measure Median(const std::vector<std::string>& argv, const std::vector<std::string>& before, const std::string& store,
               int runs)
{
    bool undone = true;
    Measure all = MedianOf(runs, [&] {
        if (!before.empty())
            undone = RunOnce(before, store).ok && undone;
        return RunOnce(argv, store);
    });
    all.ok = all.ok && undone;
    return all;
}

// The tool's run and bare_walk's of the same reads, alternated, so that
// a change in the machine's load falls on both: each the median of runs.
// The floor may take several bare runs, one after the other: their times
// are added in each run. after, when given, runs untimed after each of
// the tool's runs, before the floor's.
void MedianPair(const std::vector<std::string>& tool, const std::vector<std::vector<std::string>>& bare,
                const std::string& store, int runs, Measure* toolMeasure, Measure* bareMeasure,
                const std::function<void()>& after = nullptr)
{
    std::vector<double> toolTimes, bareTimes;
    for (int i = 0; i < runs; i++) {
        Measure t = RunOnce(tool, store);
        if (after)
            after();
        toolTimes.push_back(t.seconds);
        toolMeasure->peakKiB = std::max(toolMeasure->peakKiB, t.peakKiB);
        toolMeasure->ok = toolMeasure->ok && t.ok;
        double floor = 0;
        for (const std::vector<std::string>& pass : bare) {
            Measure b = RunOnce(pass, store);
            floor += b.seconds;
            bareMeasure->peakKiB = std::max(bareMeasure->peakKiB, b.peakKiB);
            bareMeasure->ok = bareMeasure->ok && b.ok;
        }
        bareTimes.push_back(floor);
    }
    std::sort(toolTimes.begin(), toolTimes.end());
    std::sort(bareTimes.begin(), bareTimes.end());
    toolMeasure->seconds = toolTimes[toolTimes.size() / 2];
    bareMeasure->seconds = bareTimes[bareTimes.size() / 2];
}

Measure Concurrent(const std::vector<std::string>& argv, const std::string& store, int count)
{
    Measure m;
    double start = Now();
    std::vector<pid_t> pids;
    for (int i = 0; i < count; i++)
        pids.push_back(Start(argv, store, nullptr));
    for (pid_t pid : pids)
        Finish(pid, "a concurrent registration", &m);
    m.seconds = Now() - start;
    return m;
}

// Text to UTF-16LE, ASCII only, lines ended by CR LF, written in pieces.
class WideFile {
public:
    explicit WideFile(const fs::path& path) : file_(fopen(path.c_str(), "wb")) { fputs("\xFF\xFE", file_); }
    ~WideFile() { fclose(file_); }
    void Line(const std::string& text)
    {
        buffer_.clear();
        for (char c : text) {
            buffer_ += c;
            buffer_ += '\0';
        }
        buffer_ += std::string("\r\0\n\0", 4);
        fwrite(buffer_.data(), 1, buffer_.size(), file_);
    }

private:
    FILE* file_;
    std::string buffer_;
};

// The import file for count ProgIDs, in the order the editor writes keys.
void WriteStoreFile(const fs::path& path, long count)
{
    WideFile out(path);
    out.Line("Windows Registry Editor Version 5.00");
    out.Line("");
    for (long i = 0; i < count; i++) {
        out.Line("[HKEY_CLASSES_ROOT\\CLSID\\" + Clsid(i) + "\\InprocServer32]");
        out.Line("@=\"" + ServerPathEscaped(i) + "\"");
        out.Line("");
    }
    for (long i = 0; i < count; i++) {
        out.Line("[HKEY_CLASSES_ROOT\\" + ProgId(i) + "]");
        out.Line("@=\"" + Description(i) + "\"");
        out.Line("");
        out.Line("[HKEY_CLASSES_ROOT\\" + ProgId(i) + "\\CLSID]");
        out.Line("@=\"" + Clsid(i) + "\"");
        out.Line("");
    }
}

void WriteDeletionFile(const fs::path& path, int count)
{
    WideFile out(path);
    out.Line("Windows Registry Editor Version 5.00");
    out.Line("");
    out.Line("[HKEY_CURRENT_USER\\Software\\Bench]");
    for (int i = 0; i < count; i++)
        out.Line("\"v" + std::to_string(i) + "\"=dword:00000001");
    out.Line("");
    out.Line("[HKEY_CURRENT_USER\\Software\\Bench]");
    for (int i = 0; i < count; i++)
        out.Line("\"v" + std::to_string(i) + "\"=-");
}

// [HKEY_CURRENT_USER\Revisit\Key0], [...\Key1], [...\Key0], ...: each
// section one line and one new value, lines in all.
void WriteRevisitFile(const fs::path& path, int lines)
{
    WideFile out(path);
    out.Line("Windows Registry Editor Version 5.00");
    for (int i = 0; 2 * i + 3 <= lines; i++) {
        out.Line("[HKEY_CURRENT_USER\\Revisit\\Key" + std::to_string(i % 2) + "]");
        out.Line("\"v" + std::to_string(i) + "\"=dword:00000001");
    }
}

// A store that holds a value already.
void WriteSeedFile(const fs::path& path)
{
    WideFile out(path);
    out.Line("Windows Registry Editor Version 5.00");
    out.Line("[HKEY_CURRENT_USER\\Seed]");
    out.Line("\"seed\"=dword:00000001");
}

double MiB(double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

struct Row {
    long count;
    double fileMiB, storeMiB;
    Measure import, list, find, byFileName, miss, reg, concurrent, exportAll;
    Measure bareImport, bareWalk, bareScan;  // the bare SQLite programs beside them
    Measure bareList, bareFind, bareByFileName, bareMiss;  // bare_walk's, the floor of list, find, ...
};

// One figure over another, as "1.07x".
void PrintRatio(const char* name, const std::vector<Row>& rows, Measure Row::*over, Measure Row::*under)
{
    printf("%-34s", name);
    for (const Row& r : rows)
        printf(" %13.2fx ", (r.*under).seconds > 0 ? (r.*over).seconds / (r.*under).seconds : 0.0);
    printf("\n");
}

void PrintRow(const char* name, const std::vector<Row>& rows, Measure Row::*field, bool memory)
{
    printf("%-34s", name);
    for (const Row& r : rows) {
        const Measure& m = r.*field;
        if (memory)
            printf(" %10.1f MiB%s", m.peakKiB / 1024.0, m.ok ? " " : "!");
        else if (m.seconds < 1)
            printf(" %11.1f ms%s", m.seconds * 1000, m.ok ? " " : "!");
        else
            printf(" %12.2f s%s", m.seconds, m.ok ? " " : "!");
    }
    printf("\n");
}

bool TakeOption(const char* arg, const char* name, std::string* value)
{
    size_t n = strlen(name);
    if (strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    *value = arg + n + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string sizes = "10000,100000,1000000", dirText;
    for (int i = 1; i < argc; i++) {
        if (!TakeOption(argv[i], "--sizes", &sizes) && !TakeOption(argv[i], "--dir", &dirText)) {
            fprintf(stderr, "usage: %s [--sizes=N,N,...] [--dir=DIR]\n", argv[0]);
            return 2;
        }
    }
    const std::string tool = TAVRIN_BENCH_TOOL;
    const std::string storeTool = TAVRIN_BENCH_STORE_TOOL;
    const std::string sample = TAVRIN_BENCH_SAMPLE;
    const std::string bareImport = TAVRIN_BENCH_BARE_IMPORT;
    const std::string bareExport = TAVRIN_BENCH_BARE_EXPORT;
    const std::string bare = TAVRIN_BENCH_BARE;

    fs::path dir;
    bool ownDir = dirText.empty();
    if (ownDir) {
        std::string templ = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
        if (!mkdtemp(&templ[0])) {
            perror("mkdtemp");
            return 1;
        }
        dir = templ;
    } else {
        dir = dirText;
        fs::create_directories(dir);
    }

    std::vector<Row> rows;
    size_t at = 0;
    while (at < sizes.size()) {
        size_t comma = sizes.find(',', at);
        long count = atol(sizes.substr(at, comma - at).c_str());
        at = comma == std::string::npos ? sizes.size() : comma + 1;
        if (count <= 0)
            continue;
        fprintf(stderr, "store_bench: %ld ProgIDs...\n", count);
        Row r;
        r.count = count;
        fs::path regFile = dir / ("import-" + std::to_string(count) + ".reg");
        std::string store = (dir / ("store-" + std::to_string(count) + ".db")).string();
        std::string exported = (dir / ("export-" + std::to_string(count) + ".reg")).string();
        WriteStoreFile(regFile, count);
        r.fileMiB = MiB((double)fs::file_size(regFile));

        r.import = MedianOf(kRatioRuns, [&] {
            fs::remove(store);
            return RunOnce({storeTool, "import", regFile.string()}, store);
        });
        fs::remove(regFile);
        std::string bareStore = (dir / ("bare-" + std::to_string(count) + ".db")).string();
        r.bareImport = MedianOf(kRatioRuns, [&] {
            fs::remove(bareStore);
            return RunOnce({bareImport, bareStore, std::to_string(count)}, store);
        });
        fs::remove(bareStore);
        r.storeMiB = MiB((double)fs::file_size(store));
        MedianPair({tool, "-l"}, {{bare, store, "list"}}, store, kReadRuns, &r.list, &r.bareList);
        const std::string last = fs::path(ProgId(count - 1)).stem().string();
        MedianPair({tool, "-f", last + ".ocx"}, {{bare, store, "find", last}}, store, kReadRuns, &r.find, &r.bareFind);
        // The floor of a lookup by file name: bare_walk's two passes, over
        // the ProgIDs, then the servers.
        const std::string server = "server" + std::to_string(count - 1);
        MedianPair({tool, "-f", server + ".ocx"}, {{bare, store, "find", server}, {bare, store, "servers", server}},
                   store, kReadRuns, &r.byFileName, &r.bareByFileName);
        MedianPair({tool, "-f", "nothing.ocx"}, {{bare, store, "find", "nothing"}, {bare, store, "servers", "nothing"}},
                   store, kReadRuns, &r.miss, &r.bareMiss);
        // Each registration is preceded by an unregistration, so that it
        // writes its keys and values rather than finding them there.
        const std::vector<std::string> unregister = {tool, "-u", fs::path(sample).filename().string()};
        r.reg = Median({tool, sample}, unregister, store, kRegistrationRuns);
        RunOnce(unregister, store);
        r.concurrent = Concurrent({tool, sample}, store, kConcurrentWriters);
        // Into a new file each time: a run that wrote over the run
        // before's would time the file system dropping and flushing that
        // file as well. Each export's file goes before the floor's run, so
        // that the system writing it out does not fall on that run.
        MedianPair({storeTool, "export", exported}, {{bareExport, "walk", store}}, store, kReadRuns, &r.exportAll,
                   &r.bareWalk, [&] { fs::remove(exported); });
        r.bareScan = MedianOf(kRatioRuns, [&] { return RunOnce({bareExport, "scan", store}, store); });
        fs::remove(store);
        rows.push_back(r);
    }

    // Value deletions in a file of their own: each one a keyed delete.
    fs::path deletions = dir / "deletions.reg";
    WriteDeletionFile(deletions, kDeletions);
    double deletionMiB = MiB((double)fs::file_size(deletions));
    Measure deletion = RunOnce({storeTool, "import", deletions.string()}, (dir / "deletions.db").string());
    fs::remove(deletions);
    fs::remove(dir / "deletions.db");

    printf("%-34s", "ProgIDs");
    for (const Row& r : rows)
        printf(" %14ld", r.count);
    printf("\n%-34s", "import file (UTF-16LE)");
    for (const Row& r : rows)
        printf(" %10.1f MiB ", r.fileMiB);
    printf("\n%-34s", "store file");
    for (const Row& r : rows)
        printf(" %10.1f MiB ", r.storeMiB);
    printf("\n");
    PrintRow("tavrin-store import", rows, &Row::import, false);
    PrintRow("  peak memory", rows, &Row::import, true);
    PrintRow("  bare insert of the same rows", rows, &Row::bareImport, false);
    PrintRatio("  import / bare insert", rows, &Row::import, &Row::bareImport);
    PrintRow("tavrin -l", rows, &Row::list, false);
    PrintRow("  peak memory", rows, &Row::list, true);
    PrintRow("  bare walk of the same names", rows, &Row::bareList, false);
    PrintRatio("  ratio", rows, &Row::list, &Row::bareList);
    PrintRow("tavrin -f (last ProgID)", rows, &Row::find, false);
    PrintRow("  peak memory", rows, &Row::find, true);
    PrintRow("  bare scan by the same rule", rows, &Row::bareFind, false);
    PrintRatio("  ratio", rows, &Row::find, &Row::bareFind);
    PrintRow("tavrin -f (last server file name)", rows, &Row::byFileName, false);
    PrintRow("  peak memory", rows, &Row::byFileName, true);
    PrintRow("  bare scan of ProgIDs and servers", rows, &Row::bareByFileName, false);
    PrintRatio("  ratio", rows, &Row::byFileName, &Row::bareByFileName);
    PrintRow("tavrin -f (no such object)", rows, &Row::miss, false);
    PrintRow("  peak memory", rows, &Row::miss, true);
    PrintRow("  bare scan of ProgIDs and servers", rows, &Row::bareMiss, false);
    PrintRatio("  ratio", rows, &Row::miss, &Row::bareMiss);
    PrintRow("register the sample (median)", rows, &Row::reg, false);
    PrintRow("  peak memory", rows, &Row::reg, true);
    PrintRow("16 registering at once (all)", rows, &Row::concurrent, false);
    PrintRow("  peak memory (largest)", rows, &Row::concurrent, true);
    PrintRow("tavrin-store export (UTF-16LE)", rows, &Row::exportAll, false);
    PrintRow("  peak memory", rows, &Row::exportAll, true);
    PrintRow("  bare walk of the same reads", rows, &Row::bareWalk, false);
    PrintRatio("  export / bare walk", rows, &Row::exportAll, &Row::bareWalk);
    PrintRow("  bare scan of both tables", rows, &Row::bareScan, false);
    PrintRatio("  export / bare scan", rows, &Row::exportAll, &Row::bareScan);
    printf("import of %d value deletions (%.1f MiB, after as many sets): %.2f s, %.1f MiB peak%s\n", kDeletions,
           deletionMiB, deletion.seconds, deletion.peakKiB / 1024.0, deletion.ok ? "" : " (failed)");

    // Files whose sections keep coming back to keys already seen, each
    // visit setting a new value: their time must follow their length.
    bool ok = deletion.ok;
    printf("%-34s %14s %14s %10s\n", "sections coming back to a key", "10 000 lines", "100 000 lines", "ratio");
    for (bool intoValues : {false, true}) {
        double seconds[2];
        for (int i = 0; i < 2; i++) {
            int lines = i ? 100000 : 10000;
            fs::path file = dir / "revisits.reg";
            WriteRevisitFile(file, lines);
            std::string revisitStore = (dir / "revisits.db").string();
            if (intoValues) {
                fs::path seed = dir / "seed.reg";
                WriteSeedFile(seed);
                ok = RunOnce({storeTool, "import", seed.string()}, revisitStore).ok && ok;
                fs::remove(seed);
            }
            Measure m = RunOnce({storeTool, "import", file.string()}, revisitStore);
            ok = ok && m.ok;
            seconds[i] = m.seconds;
            fs::remove(file);
            fs::remove(revisitStore);
        }
        printf("%-34s %11.1f ms %11.1f ms %9.1fx\n", intoValues ? "  into a store with values" : "  into a store without values",
               seconds[0] * 1000, seconds[1] * 1000, seconds[1] / seconds[0]);
    }

    for (const Row& r : rows)
        for (const Measure* m : {&r.import, &r.list, &r.find, &r.byFileName, &r.miss, &r.reg, &r.concurrent,
                                 &r.exportAll, &r.bareList, &r.bareFind, &r.bareByFileName, &r.bareMiss})
            ok = ok && m->ok;
    if (!ok)
        printf("(!: a process failed; see standard error)\n");
    if (ownDir)
        fs::remove_all(dir);
    return ok ? 0 : 1;
}
