/*
 * Failure codes in words, and the crash guard's way through a call that
 * does not crash. The crashes themselves are the end-to-end tests': they
 * end the process.
 */
#include "Tavrin/HresultText.h"
#include "lib/text/StatusWords.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

namespace {

TEST(FailureWords, TableNamesTheCodesServersReturn)
{
    const struct {
        uint32_t code;
        const char* words;  // what the words must hold
    } rows[] = {
        {0x80040200u, "type library (SELFREG_E_TYPELIB)"},
        {0x80040201u, "classes (SELFREG_E_CLASS)"},
        {0x8002801Cu, "(TYPE_E_REGISTRYACCESS)"},
        {0x80040151u, "(REGDB_E_WRITEREGDB)"},
        {0x80040154u, "the class is not registered (REGDB_E_CLASSNOTREG)"},
        {0x80004005u, "(E_FAIL)"},
        {0x8000FFFFu, "(E_UNEXPECTED)"},
        {0x80070005u, "access is denied"},
        {0x80070715u, "no registration resource"},
    };
    for (const auto& row : rows) {
        const char* words = CodeWords((HRESULT)row.code);
        ASSERT_NE(nullptr, words) << std::hex << row.code;
        EXPECT_NE(nullptr, strstr(words, row.words)) << std::hex << row.code << ": " << words;
    }
}

// The registry's statuses are Win32 codes, told by the same rows.
TEST(FailureWords, Win32CodesReadAsTheirHresults)
{
    EXPECT_STREQ(CodeWords((HRESULT)0x80070005u), Win32ErrorWords(5));
    EXPECT_STREQ(CodeWords((HRESULT)0x800703F1u), Win32ErrorWords(1009));  // a damaged registry
    EXPECT_EQ(nullptr, Win32ErrorWords(0));
    EXPECT_EQ(nullptr, Win32ErrorWords(0x10005));  // too wide for an HRESULT of facility Win32
    EXPECT_EQ(nullptr, Win32ErrorWords(4242));
}

// What is said of the registry store comes from the same rows: their own
// words first, else the store's account, else the bare number.
TEST(FailureWords, StoreWordsAreTheTablesThenTheStoresThenTheNumber)
{
    EXPECT_EQ("other processes held it for more than 5 s", statuswords::StoreWords(170, "locked", 5000));
    EXPECT_EQ("other processes held it for more than 40 ms", statuswords::StoreWords(170, "", 40));
    EXPECT_EQ("this user may not change it", statuswords::StoreWords(5, "", 5000));
    EXPECT_EQ("file is not a database", statuswords::StoreWords(1009, "file is not a database", 5000));
    EXPECT_EQ("error 1016", statuswords::StoreWords(1016, "", 5000));
}

TEST(FailureWords, UnknownCodeSaysItsFacility)
{
    char text[256];
    DescribeHresult((HRESULT)0x8004BEEFu, text, sizeof text);
    EXPECT_STREQ("0x8004beef: a code this tool does not know, of facility 4 (interface-defined: the server's own "
                 "codes), code 48879 within it",
                 text);
    DescribeHresult((HRESULT)0xA0420042u, text, sizeof text);
    EXPECT_STREQ("0xa0420042: a code this tool does not know, of facility 66, code 66 within it", text);
}

TEST(FailureWords, TextIsCutToItsArray)
{
    char text[8];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(7u, DescribeHresult((HRESULT)0x8004BEEFu, text, sizeof text));
    EXPECT_STREQ("0x8004b", text);
    char untouched = 'x';
    EXPECT_EQ(0u, DescribeHresult((HRESULT)0x8004BEEFu, &untouched, 0));
    EXPECT_EQ('x', untouched);
}

TEST(FailureWords, OnlyMissingRightsAreRightsFailures)
{
    EXPECT_TRUE(IsRightsFailure((HRESULT)0x80070005u));
    EXPECT_TRUE(IsRightsFailure((HRESULT)0x8002801Cu));
    EXPECT_TRUE(IsRightsFailure((HRESULT)0x80030005u));
    EXPECT_FALSE(IsRightsFailure((HRESULT)0x80004005u));
    EXPECT_FALSE(IsRightsFailure((HRESULT)0x80040201u));
    EXPECT_FALSE(IsRightsFailure((HRESULT)0x8004BEEFu));
}

TEST(FailureWords, EntryFailureIsLinesOfTheTool)
{
    char text[1024];
    size_t length = EntryFailureLines("DllUnregisterServer", (HRESULT)0x80040201u, text, sizeof text);
    EXPECT_EQ(strlen(text), length);
    EXPECT_STREQ("tavrin: DllUnregisterServer() returned 0x80040201: the server could not register one or more of "
                 "its classes (SELFREG_E_CLASS)\n",
                 text);
}

HRESULT STDAPICALLTYPE Answers(void)
{
    return (HRESULT)0x00001234;
}

HRESULT STDAPICALLTYPE AnswersThroughTheGuard(void)
{
    return PlatformCallEntryPoint(Answers, "inner.dll", "DllRegisterServer") + 1;
}

// A call that does not crash is the call alone: its result comes back,
// and the handlers before it are in place again.
TEST(CrashGuard, CallThatReturnsLeavesNothingBehind)
{
#ifndef _WIN32
    struct sigaction before;
    ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &before));
#endif
    EXPECT_EQ((HRESULT)0x1234, PlatformCallEntryPoint(Answers, "a.dll", "DllRegisterServer"));
    EXPECT_EQ((HRESULT)0x1235, PlatformCallEntryPoint(AnswersThroughTheGuard, "a.dll", "DllRegisterServer"));
#ifndef _WIN32
    struct sigaction after;
    ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &after));
    EXPECT_EQ((void*)before.sa_sigaction, (void*)after.sa_sigaction);
    EXPECT_EQ(before.sa_flags & SA_SIGINFO, after.sa_flags & SA_SIGINFO);
#endif
}

}  // namespace
