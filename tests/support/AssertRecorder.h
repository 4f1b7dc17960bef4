// Installs an assertion handler that records every report for the
// lifetime of the object, and puts the previous handler back after.
#ifndef TAVRIN_TESTS_ASSERT_RECORDER_H
#define TAVRIN_TESTS_ASSERT_RECORDER_H

#include "lib/sys/Elipsis.h"

#include <string>
#include <vector>

struct AssertReport {
    std::string expr;
    std::string file;
    int32_t line;
};

class AssertRecorder {
public:
    AssertRecorder() : previous_(g_assertHandler)
    {
        Reports().clear();
        g_assertHandler = Record;
    }
    ~AssertRecorder() { g_assertHandler = previous_; }

    static std::vector<AssertReport>& Reports()
    {
        static std::vector<AssertReport> reports;
        return reports;
    }

    static int Count() { return (int)Reports().size(); }
    static void Clear() { Reports().clear(); }

    // The latest report; an empty one when there is none.
    static const AssertReport& Last()
    {
        static const AssertReport none = {"", "", 0};
        return Reports().empty() ? none : Reports().back();
    }

private:
    static void Record(const char* expr, const char* file, int32_t line)
    {
        Reports().push_back({expr, file, line});
    }
    AssertHandler previous_;
};

#endif
