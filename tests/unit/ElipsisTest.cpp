/*
 * Checks SafeSprintf at the edges of its array and the ASSERT macro's reports. Arrays are filled
 * with a known byte first, so that any byte written outside the expected places shows. An
 * AssertRecorder in scope collects failed assertions, which do not stop the program; without one,
 * the default handler is what runs.
 */
#include "support/AssertRecorder.h"
#include "lib/sys/Elipsis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr char kFill = '#';
constexpr size_t kGuard = 8;  // bytes watched behind the array

struct SprintfCase {
    int32_t maxLen;
    const char* fmt;  // a null format is allowed
    const char* arg;
    const char* stored;
    bool reported;
};

TEST(ElipsisSafeSprintf, BoundariesAndReports)
{
    // A text that just fits is already reported, because its length must be below maxLen - 1: with
    // maxLen 8, six characters pass, while seven are stored whole and reported. With maxLen 1 even
    // the empty text is reported, as 0 < 0 fails.
    const SprintfCase cases[] = {
        {8, "%s", "abcdef", "abcdef", false},
        {8, "%s", "abcdefg", "abcdefg", true},
        {8, "%s", "abcdefghijkl", "abcdefg", true},
        {8, nullptr, "", "(null)", false},
        {7, nullptr, "", "(null)", true},
        {4, nullptr, "", "(nu", true},
        {1, "%s", "", "", true},
        {1, "%s", "x", "", true},
        {1024, "HKEY_LOCAL_MACHINE/%s/", "SOFTWARE", "HKEY_LOCAL_MACHINE/SOFTWARE/", false},
    };
    for (const SprintfCase& c : cases) {
        SCOPED_TRACE(std::string("maxLen ") + std::to_string(c.maxLen) + " text " +
                     (c.fmt ? c.arg : "(null format)"));
        AssertRecorder recorder;
        // Sized for the largest row, 1024, with the guard bytes still behind it.
        char buffer[1024 + kGuard];
        memset(buffer, kFill, sizeof buffer);

        char* result = SafeSprintf(c.maxLen, buffer, c.fmt, c.arg);

        EXPECT_EQ(result, buffer);
        EXPECT_STREQ(buffer, c.stored);
        // The last element is set to '\0' even when the text ends long before it.
        EXPECT_EQ(buffer[c.maxLen - 1], '\0');
        for (size_t i = (size_t)c.maxLen; i < (size_t)c.maxLen + kGuard; ++i)
            ASSERT_EQ(buffer[i], kFill) << "written past the array at " << i;
        ASSERT_EQ(AssertRecorder::Reports().size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(AssertRecorder::Reports()[0].expr, "strlen(dest)<((unsigned int)maxLen)-1");
            EXPECT_EQ(AssertRecorder::Reports()[0].file, "lib/sys/Elipsis.cpp");
        }
    }
}

TEST(ElipsisSafeSprintf, KeepsBytesBetweenTextAndLastElement)
{
    char buffer[16];
    memset(buffer, kFill, sizeof buffer);
    SafeSprintf(sizeof buffer, buffer, "%d", 42);
    EXPECT_STREQ(buffer, "42");
    // "42" and its terminator take elements 0 to 2 and the last element gets its own '\0', so 3 to
    // 14 must keep the fill.
    for (size_t i = 3; i < sizeof buffer - 1; ++i)
        EXPECT_EQ(buffer[i], kFill) << "at " << i;
    EXPECT_EQ(buffer[sizeof buffer - 1], '\0');
}

TEST(ElipsisAssert, ReportsConditionFileAndLineThenGoesOn)
{
    AssertRecorder recorder;
    int value = 3;
    bool wentOn = false;
    ASSERT(value == 3);
    // Has to stay directly above the failing ASSERT, whose line it works out as its own plus one.
    const int32_t line = __LINE__ + 1;
    ASSERT(value < 2);
    wentOn = true;

    EXPECT_TRUE(wentOn);
    ASSERT_EQ(AssertRecorder::Reports().size(), 1u);
    EXPECT_EQ(AssertRecorder::Reports()[0].expr, "value < 2");
    EXPECT_EQ(AssertRecorder::Reports()[0].file, "tests/unit/ElipsisTest.cpp");
    EXPECT_EQ(AssertRecorder::Reports()[0].line, line);
}

TEST(ElipsisAssert, DefaultHandlerDoesNothing)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // No recorder is alive here, so the call reaches the default handler.
    AssertFailed("x", "file", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(g_nullText, "(null)");
}

}  // namespace
