/*
 * Checks how a path is cut into drive, directory, name and extension, joined again, and completed
 * with the current directory. PathPartsFit tells beforehand whether SplitPath would cut anything,
 * and the tests hold the two together by joining what fits and comparing it with the argument. The
 * tests of MakeFullPath depend on the process's current directory, so their fixture saves and
 * restores it. The OLE name and the case-blind comparison are checked on small tables.
 */
#include "Tavrin/Tavrin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

struct SplitCase {
    const char* path;
    const char* drive;
    const char* dir;
    const char* name;
    const char* ext;
};

TEST(PathPartsSplit, Table)
{
    // The directory runs to the last separator of either kind and keeps it, so "a/b\c" gives
    // "a/b\" and "c". The extension starts at the last dot behind that separator: "a.b.ocx" has
    // the name "a.b", and the dot in "dir.d/hal" starts none.
    const SplitCase cases[] = {
        {"hal.ocx", "", "", "hal", ".ocx"},
        {"C:\\work\\hal.ocx", "C:", "\\work\\", "hal", ".ocx"},
        {"D:hal.ocx", "D:", "", "hal", ".ocx"},
        {"sub\\hal.ocx", "", "sub\\", "hal", ".ocx"},
        {"sub/hal.ocx", "", "sub/", "hal", ".ocx"},
        {"/x/y/hal.ocx", "", "/x/y/", "hal", ".ocx"},
        {"a/b\\c", "", "a/b\\", "c", ""},
        {"a.b.ocx", "", "", "a.b", ".ocx"},
        {"dir.d/hal", "", "dir.d/", "hal", ""},
        {".ocx", "", "", "", ".ocx"},
        {"sub/", "", "sub/", "", ""},
        {"", "", "", "", ""},
        {"x", "", "", "x", ""},
        {"-u", "", "", "-u", ""},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.path);
        PathParts parts;
        SplitPath(c.path, &parts);
        EXPECT_STREQ(parts.drive, c.drive);
        EXPECT_STREQ(parts.dir, c.dir);
        EXPECT_STREQ(parts.name, c.name);
        EXPECT_STREQ(parts.ext, c.ext);
    }
}

TEST(PathPartsSplit, CutsEachPartAt255)
{
    // Each part is cut on its own: the name still starts behind the slash, although the cut
    // directory has lost that slash. The extension's dot counts, so 254 of its letters remain.
    const std::string longName(300, 'n');
    const std::string longExt = "." + std::string(300, 'e');
    const std::string longDir = std::string(300, 'd') + "/";
    PathParts parts;
    SplitPath((longDir + longName + longExt).c_str(), &parts);
    EXPECT_EQ(std::string(parts.dir), longDir.substr(0, 255));
    EXPECT_EQ(std::string(parts.name), longName.substr(0, 255));
    EXPECT_EQ(std::string(parts.ext), longExt.substr(0, 255));
}

// Whether an argument can be split without cutting: the boundary of each
// part, and a drive, which is never cut.
TEST(PathPartsFit, EachPartUpTo255)
{
    // The separator counts towards the directory and the dot towards the extension. 254 letters
    // and "/" make 255 and fit, 255 letters and "/" do not; "." with 254 letters fits as an
    // extension. A drive adds nothing to the directory's length.
    const std::string n255(255, 'n'), n256(256, 'n');
    const std::string d254(254, 'd'), d255(255, 'd');
    const struct {
        const char* what;
        std::string path;
        int fits;
    } cases[] = {
        {"short", "C:\\work\\hal.ocx", 1},
        {"empty", "", 1},
        {"directory of 255 with its separator", d254 + "/x.ocx", 1},
        {"directory of 256 with its separator", d255 + "/x.ocx", 0},
        {"directory of 256 after a drive", "C:" + d255 + "\\x.ocx", 0},
        {"name of 255", n255 + ".ocx", 1},
        {"name of 256", n256 + ".ocx", 0},
        {"name of 256 without extension", n256, 0},
        {"extension of 255 with its dot", "a." + n255.substr(1), 1},
        {"extension of 256 with its dot", "a." + n255, 0},
        {"dots in a long directory are no extension", d255 + "." + n255 + "/x", 0},
        {"every part full", d254 + "/" + n255 + "." + n255.substr(1), 1},
        // The directory is one part, however many levels it has.
        {"directory of two levels, 256 in all", std::string(127, 'd') + "/" + std::string(127, 'e') + "/x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.fits, PathPartsFit(c.path.c_str()));
        if (c.fits) {
            // What fits is split whole: joined again it is the argument.
            PathParts parts;
            SplitPath(c.path.c_str(), &parts);
            // The longest row that fits has 254 + 1 + 255 + 1 + 254 = 765 characters, so the
            // joined text is not cut here. A directory from SplitPath ends in its own separator,
            // so JoinPath adds none and the result is the same on each platform.
            char joined[1024];
            JoinPath(joined, sizeof joined, &parts);
            EXPECT_EQ(c.path, joined);
        }
    }
}

struct JoinCase {
    PathParts parts;
    const char* joined;  // "|" stands for the platform's separator
};

// Replaces the placeholder only; slashes and backslashes written in a row stay, because JoinPath
// must keep those it is given.
std::string WithSeparator(const char* text)
{
    std::string s(text);
    for (char& c : s)
        if (c == '|')
            c = kPlatformDirSeparator;
    return s;
}

TEST(PathPartsJoin, Table)
{
    // JoinPath supplies what a part lacks: a separator behind "\work", a dot before "ocx", a colon
    // after "Q". A directory that ends in either kind of separator gets no second one, and an
    // empty part adds nothing, so "hal" without an extension gets no dot.
    const JoinCase cases[] = {
        {{"C:", "\\work", "hal", ".ocx"}, "C:\\work|hal.ocx"},
        {{"", "C:\\", "hal", ".ocx"}, "C:\\hal.ocx"},
        {{"", "/x/y", "hal", ".ocx"}, "/x/y|hal.ocx"},
        {{"", "/x/y/", "hal", ".ocx"}, "/x/y/hal.ocx"},
        {{"", "", "hal", "ocx"}, "hal.ocx"},
        {{"", "", "hal", ""}, "hal"},
        {{"", "sub", "", ""}, "sub|"},
        {{"Q", "", "hal", ".dll"}, "Q:hal.dll"},
    };
    for (const JoinCase& c : cases) {
        const std::string expected = WithSeparator(c.joined);
        SCOPED_TRACE(expected);
        char out[TAVRIN_TEXT_SIZE];
        JoinPath(out, sizeof out, &c.parts);
        EXPECT_EQ(std::string(out), expected);
    }
}

class PathPartsFullPath : public testing::Test {
protected:
    void SetUp() override { saved_ = std::filesystem::current_path(); }
    // Runs after a failed assertion too, so a test that changed the directory does not hand it on
    // to the next one.
    void TearDown() override { std::filesystem::current_path(saved_); }

    // Called through the macro below, which names the caller's line.
    static std::string Cwd_(const char* file, int line)
    {
        ::testing::ScopedTrace caller(file, line, "called from here");
        char cwd[TAVRIN_PART_SIZE];
        DWORD len = GetCurrentDirectoryA(sizeof cwd, cwd);
        EXPECT_GT(len, 0u);
        return cwd;
    }

    std::filesystem::path saved_;
};
#define Cwd() Cwd_(__FILE__, __LINE__)

TEST_F(PathPartsFullPath, BareNameTakesTheCurrentDirectory)
{
    const std::string sep(1, kPlatformDirSeparator);
    const std::string cwd = Cwd();
    // Only an argument without a directory part is completed. "D:hal.ocx" loses its drive and gets
    // the current directory, while "sub/hal.ocx" stays relative, just as it was given.
    struct Row {
        const char* argument;
        std::string expected;
    } rows[] = {
        {"hal.ocx", cwd + sep + "hal.ocx"},
        {"hal", cwd + sep + "hal"},
        {"D:hal.ocx", cwd + sep + "hal.ocx"},
        {"sub/hal.ocx", "sub/hal.ocx"},
        {"sub\\hal.ocx", "sub\\hal.ocx"},
        {"D:sub\\hal.ocx", "D:sub\\hal.ocx"},
        {"/abs/hal.ocx", "/abs/hal.ocx"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        char path[TAVRIN_TEXT_SIZE];
        MakeFullPath(path, sizeof path, row.argument);
        EXPECT_EQ(std::string(path), row.expected);
    }
}

TEST_F(PathPartsFullPath, RootDirectoryGetsNoSecondSeparator)
{
    const std::filesystem::path root = std::filesystem::current_path().root_path();
    std::filesystem::current_path(root);
    char path[TAVRIN_TEXT_SIZE];
    MakeFullPath(path, sizeof path, "hal.ocx");
    // The root's own path already ends in a separator, so the name follows it directly.
    EXPECT_EQ(std::string(path), Cwd() + "hal.ocx");
}

TEST_F(PathPartsFullPath, CurrentDirectoryTooLongIsLeftOut)
{
    // The clock's count keeps the directory apart from one left by another run.
    const std::string unique = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tavrin-longcwd-" + unique);
    std::filesystem::path deep = dir;
    // Goes past the 255 characters a part can hold. Each step adds a name of 40 characters and a
    // separator, since a single name of 300 would exceed what common file systems allow.
    while (deep.string().size() < 300)
        deep /= std::string(40, 'd');
    std::error_code ec;
    std::filesystem::create_directories(deep, ec);
    if (ec)
        GTEST_SKIP() << "cannot make a directory this deep here: " << ec.message();
    std::filesystem::current_path(deep);

    char path[TAVRIN_TEXT_SIZE];
    MakeFullPath(path, sizeof path, "hal.ocx");
    // A directory that does not fit is dropped whole: the bare name comes back, not a path with a
    // cut directory in it.
    EXPECT_STREQ(path, "hal.ocx");

    // Leaves the directory before it is removed, as Windows does not delete a process's current
    // directory. TearDown then sets the same path once more.
    std::filesystem::current_path(saved_);
    std::filesystem::remove_all(dir, ec);
}

TEST(PathPartsOleName, NamePartOnly)
{
    // The drive, directory and last extension are dropped. An argument with no name part, such as
    // ".ocx" or "sub/", gives an empty name.
    const struct {
        const char* argument;
        const char* oleName;
    } rows[] = {
        {"hal.ocx", "hal"},
        {"C:\\work\\hal.ocx", "hal"},
        {"a.b.ocx", "a.b"},
        {".ocx", ""},
        {"sub/", ""},
        {"hal", "hal"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.argument);
        char name[TAVRIN_TEXT_SIZE];
        MakeOleName(name, sizeof name, row.argument);
        EXPECT_STREQ(name, row.oleName);
    }
}

TEST(PathPartsCompare, FoldsOnlyAsciiLetters)
{
    EXPECT_TRUE(AsciiEqualNoCase(".OCX", ".ocx"));
    EXPECT_TRUE(AsciiEqualNoCase(".Dll", ".dll"));
    EXPECT_FALSE(AsciiEqualNoCase(".dl", ".dll"));
    // 0xC9 and 0xE9 differ by 0x20 alone, as "A" and "a" do, so a comparison that merely ignored
    // that bit would take them for equal.
    EXPECT_FALSE(AsciiEqualNoCase("\xC9", "\xE9"));  // accented capital vs small letter
    EXPECT_FALSE(AsciiEqualNoCase("[", "{"));       // differ by the case bit, not letters
    // Compares the first 5 characters only, so the ".X" behind them does not count.
    EXPECT_TRUE(AsciiEqualNoCaseN("hal_1.X", "HAL_1", 5));
}

}  // namespace
