/*
 * Checks ParseArgs and IsProgId against tables of inputs and expected results. Each command line
 * goes through Parse, which builds an argv, runs the parser and copies the outcome into a
 * ParseResult that outlives the argument strings. ArgsCase holds the expected side, starting from
 * defaults that a row changes by chained calls.
 */
#include "Tavrin/Tavrin.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct ParseResult {
    int index;
    const char* entryPoint;
    const char* firstFile;
    int listMode;
    int findMode;
};

// Takes the arguments without the program name, which is added in front, so the first real
// argument has index 1 as in main.
ParseResult Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "tavrin");
    std::vector<char*> argv;
    // The pointers are taken only after the insert, which may move the strings. They go straight
    // into args, so args must not change from here on.
    for (std::string& a : args)
        argv.push_back(&a[0]);
    TavrinOptions options;
    ParseResult r{};
    r.index = ParseArgs((int)argv.size(), argv.data(), &options);
    r.entryPoint = options.entryPoint;
    r.firstFile = options.firstFile;
    r.listMode = options.listMode;
    r.findMode = options.findMode;
    // The parsed pointer leads into args, which dies on return, so a literal stands in for it.
    // Comparing addresses also proves that firstFile is the very element at the returned index;
    // "wrong" makes the table test fail.
    if (r.firstFile)
        r.firstFile = r.firstFile == argv[r.index] ? "first" : "wrong";
    return r;
}

// One command line and what parsing it gives, made from the arguments and
// then given by name what differs from a line of files alone (the first
// file at index 1, or none; registering; neither -l nor -f):
//
//   ArgsCase({"-u", "hal.ocx"}).Index(2).Unregisters().WithFile()
struct ArgsCase {
    explicit ArgsCase(std::vector<std::string> given) : args(std::move(given)) {}

    // Each setter returns the object itself, so calls chain on a temporary, and the finished row
    // is copied into the table.
    ArgsCase& Index(int value)
    {
        index = value;
        return *this;
    }
    ArgsCase& Unregisters()
    {
        entryPoint = kUnregisterEntry;
        return *this;
    }
    ArgsCase& WithFile()
    {
        hasFile = true;
        return *this;
    }
    ArgsCase& Lists()
    {
        listMode = 1;
        return *this;
    }
    ArgsCase& Finds()
    {
        findMode = 1;
        return *this;
    }

    std::vector<std::string> args;
    // With no arguments argc is 1, so the default also means "past the end" for an empty line.
    int index = 1;
    const char* entryPoint = kRegisterEntry;
    bool hasFile = false;
    int listMode = 0;
    int findMode = 0;
};

TEST(ArgsParse, Table)
{
    // The rows pin down several rules. Only the first letter after the dash counts, in either
    // case: -uf unregisters without turning on find. Options end at the first file, so in "hal.ocx
    // -u" the -u has no effect. When no file follows, the index equals argc: three options give 4.
    const ArgsCase cases[] = {
        ArgsCase({}),
        ArgsCase({"hal.ocx"}).WithFile(),
        ArgsCase({"-u", "hal.ocx"}).Index(2).Unregisters().WithFile(),
        ArgsCase({"-U", "hal.ocx"}).Index(2).Unregisters().WithFile(),
        ArgsCase({"-uf", "hal.ocx"}).Index(2).Unregisters().WithFile(),
        ArgsCase({"-Ufoo", "hal.ocx"}).Index(2).Unregisters().WithFile(),
        ArgsCase({"-f", "-F", "a", "b"}).Index(3).WithFile().Finds(),
        ArgsCase({"-list"}).Index(2).Lists(),
        ArgsCase({"-l", "-u", "-f"}).Index(4).Unregisters().Lists().Finds(),
        ArgsCase({"hal.ocx", "-u"}).WithFile(),
        ArgsCase({"-l", "hal.ocx", "-x"}).Index(2).WithFile().Lists(),
    };
    for (const ArgsCase& c : cases) {
        std::string trace;
        for (const std::string& a : c.args)
            trace += a + " ";
        // Names the failing row by its command line in the test output.
        SCOPED_TRACE(trace);
        ParseResult r = Parse(c.args);
        EXPECT_EQ(r.index, c.index);
        EXPECT_EQ(r.entryPoint, c.entryPoint);  // the fixed text itself, not a copy
        EXPECT_EQ(r.firstFile != nullptr, c.hasFile);
        if (r.firstFile) {
            EXPECT_STREQ(r.firstFile, "first");
        }
        EXPECT_EQ(r.listMode, c.listMode);
        EXPECT_EQ(r.findMode, c.findMode);
    }
}

TEST(ArgsParse, SlashIsAnOptionOnlyWhereItCannotBeginAPath)
{
    ParseResult r = Parse({"/u", "hal.ocx"});
    // Where '/' separates directories, /u may be a path, so it counts as the first file: the index
    // stays 1 and the entry point stays the registering one.
    if (kPlatformDirSeparator == '\\') {
        EXPECT_EQ(r.entryPoint, kUnregisterEntry);
        EXPECT_EQ(r.index, 2);
    } else {
        EXPECT_EQ(r.entryPoint, kRegisterEntry);
        EXPECT_EQ(r.index, 1);
    }
}

TEST(ArgsProgId, Table)
{
    // The accepted names have exactly one dot with text before it. Nothing need follow the dot, so
    // "hal." passes, while "a.b." fails on its second dot and ".hal" on its empty start.
    const struct {
        const char* name;
        int isProgId;
    } rows[] = {
        {"hal.Control", 1}, {"hal.", 1},  {"Foo.Bar", 1}, {"hal.Control.1", 0},
        {"hal", 0},         {".hal", 0},  {".txt", 0},    {"", 0},
        {"CLSID", 0},       {"a..b", 0},  {"a.b.", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsProgId(row.name), row.isProgId);
    }
}

}  // namespace
