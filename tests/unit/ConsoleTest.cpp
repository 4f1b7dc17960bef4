/*
 * Checks what Print and UsageError put on standard output, by capturing the stream around each
 * call and comparing the text. Overlong output is also checked through AssertRecorder, which
 * collects the failed assertions.
 */
#include "support/AssertRecorder.h"
#include "Tavrin/Tavrin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Printed(const std::string& text)
{
    testing::internal::CaptureStdout();
    Print("%s", text.c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(ConsolePrint, CutsAt8095CharactersAndReports)
{
    const struct {
        size_t length;
        size_t written;
        bool reported;
    } rows[] = {
        {8094, 8094, false},
        {8095, 8095, true},
        {9000, 8095, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        // A new recorder for each row, so that the count below covers this row's call alone.
        AssertRecorder recorder;
        const std::string text(row.length, 'x');
        EXPECT_EQ(Printed(text), text.substr(0, row.written));
        ASSERT_EQ(AssertRecorder::Reports().size(), row.reported ? 1u : 0u);
        if (row.reported) {
            // The condition fails as soon as the length reaches 8095, so a text of exactly 8095
            // characters is reported although nothing of it is cut.
            EXPECT_EQ(AssertRecorder::Reports()[0].expr, "strlen(result)<(8096)-1");
            EXPECT_EQ(AssertRecorder::Reports()[0].file, "Tavrin/Tavrin.cpp");
        }
    }
}

TEST(ConsolePrint, NullFormatAndPercentSignsFromArguments)
{
    testing::internal::CaptureStdout();
    Print(nullptr);
    // Percent signs inside an argument are printed as they are, not read as a format again.
    Print("OleName  = %s\n", "a%s%d");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(null)OleName  = a%s%d\n");
}

TEST(ConsoleUsage, MessageThenUsageText)
{
    testing::internal::CaptureStdout();
    UsageError("Unrecognized flag: %s", "-%d");
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string head = "Unrecognized flag: -%d\n\nTavrin v1.0002\nUsage: Tavrin [-ufl] {file.[ocx|dll]}\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    const std::string tail = "\nEmail: " TAVRIN_TEST_CONTACT "\n";
    // Guards the substr below, whose start would wrap round if the output were shorter than the
    // tail.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
