#include "Tavrin/Tavrin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ParseResult {
    int index;
    const char* entryPoint;
    const char* firstFile;
    int listMode;
    int findMode;
};

ParseResult Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "tavrin");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    TavrinOptions options;
    ParseResult r{};
    r.index = ParseArgs((int)argv.size(), argv.data(), &options);
    r.entryPoint = options.entryPoint;
    r.firstFile = options.firstFile;
    r.listMode = options.listMode;
    r.findMode = options.findMode;
    if (r.firstFile)
        r.firstFile = r.firstFile == argv[r.index] ? "first" : "wrong";
    return r;
}

struct ArgsCase {
    std::vector<std::string> args;
    int index;
    const char* entryPoint;
    bool hasFile;
    int listMode;
    int findMode;
};

TEST(ArgsParse, Table)
{
    const ArgsCase cases[] = {
        {{}, 1, kRegisterEntry, false, 0, 0},
        {{"hal.ocx"}, 1, kRegisterEntry, true, 0, 0},
        {{"-u", "hal.ocx"}, 2, kUnregisterEntry, true, 0, 0},
        {{"-U", "hal.ocx"}, 2, kUnregisterEntry, true, 0, 0},
        {{"-uf", "hal.ocx"}, 2, kUnregisterEntry, true, 0, 0},
        {{"-Ufoo", "hal.ocx"}, 2, kUnregisterEntry, true, 0, 0},
        {{"-f", "-F", "a", "b"}, 3, kRegisterEntry, true, 0, 1},
        {{"-list"}, 2, kRegisterEntry, false, 1, 0},
        {{"-l", "-u", "-f"}, 4, kUnregisterEntry, false, 1, 1},
        {{"hal.ocx", "-u"}, 1, kRegisterEntry, true, 0, 0},
        {{"-l", "hal.ocx", "-x"}, 2, kRegisterEntry, true, 1, 0},
    };
    for (const ArgsCase& c : cases) {
        std::string trace;
        for (const std::string& a : c.args)
            trace += a + " ";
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
