// The line's numbers from what the records answered: every station's runs
// by outcome with the ones under way apart, and, when the records did not
// answer, their health alone (never counters that fell to nothing).
#include <gtest/gtest.h>

#include <string>

#include "line_metrics.h"

using namespace boardrun;
using namespace boardrun::serve;

namespace {

std::string text_of(const LineNumbers& n)
{
    return metrics::render(line_families(n, "1.0"));
}

} // namespace

TEST(LineMetrics, RunsByStationAndOutcome)
{
    LineNumbers n;
    n.answered = true;
    records_db::Bucket b;
    b.key = "st-1";
    b.runs = 10;
    b.passed = 6;
    b.failed = 2;
    b.errors = 1;  // interrupted
    b.boards = 7;
    b.first_pass = 5;
    n.by_station.push_back(b);
    std::string t = text_of(n);
    for (const char* line : {"boardrun_line_runs_total{station=\"st-1\",outcome=\"passed\"} 6\n",
                             "boardrun_line_runs_total{station=\"st-1\",outcome=\"failed\"} 2\n",
                             "boardrun_line_runs_total{station=\"st-1\",outcome=\"interrupted\"} 1\n",
                             "boardrun_line_runs_running{station=\"st-1\"} 1\n",
                             "boardrun_line_boards_first_pass_total{station=\"st-1\"} 5\n",
                             "boardrun_line_records_healthy 1\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
}

TEST(LineMetrics, RecordsThatDidNotAnswer)
{
    LineNumbers n;
    n.answered = false;
    n.seconds = 0.5;
    std::string t = text_of(n);
    EXPECT_NE(t.find("boardrun_line_records_healthy 0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("boardrun_line_records_question_seconds 0.5\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("_total"), std::string::npos) << t;
}
