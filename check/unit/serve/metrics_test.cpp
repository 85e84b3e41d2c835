// The station's numbers as Prometheus reads them: label values escaped,
// numbers written as the format writes them, histograms with cumulative
// buckets, +Inf, _sum and _count, and a run's events turned into them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "metrics.h"
#include "sinks.h"
#include "tests.h"

using namespace boardrun;
using namespace boardrun::serve;

// Text goes in and escaped text comes out: a backslash, a double quote and a line feed each gain a
// backslash, while tab, carriage return and valid UTF-8 of two, three or four bytes pass
// unchanged. Each byte that belongs to no valid sequence becomes its own U+FFFD (ef bf bd), so the
// three bytes of the surrogate ed a0 80 give three of them, and the cut e2 82 gives two.
TEST(Metrics, LabelValues)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"line-1/st-3", "line-1/st-3"},
        {"", ""},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"\\n", "\\\\n"},  // a backslash and an n are not a line feed
        {"tab\tcr\r", "tab\tcr\r"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"overlong\xc0\xaf", "overlong\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(metrics::label_value(c.in), c.out) << c.in;
}

// A number takes the fewest digits that still read back as the same double: 0.1 stays "0.1", and
// 1.0 / 3 needs sixteen digits. The infinities and NaN have the format's own spelling.
TEST(Metrics, Numbers)
{
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {0, "0"}, {1, "1"}, {10, "10"}, {120, "120"}, {300, "300"}, {12345678, "12345678"},
        {0.1, "0.1"}, {0.25, "0.25"}, {2.5, "2.5"}, {0.001, "0.001"}, {1.0 / 3, "0.3333333333333333"},
        {1e300, "1e+300"}, {-2, "-2"},
        {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}, {NAN, "NaN"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(metrics::number(c.in), c.out) << c.out;
}

TEST(Metrics, Render)
{
    // Two samples, one with labels and one without: the second must come out with no braces at
    // all. The help text escapes its backslash and line feed, the label value its quote.
    metrics::Family counter{"x_total", "Help with a \\ and\na line feed.", "counter",
                            {{{{"station", "s\"1"}, {"outcome", "passed"}}, 3}, {{}, 0.5}}, {}, {}};
    // Three bounds need four counts in each series, the last one for values above 10. Added up, 1,
    // 0, 2, 1 become 1, 1, 3, 4, and the +Inf bucket equals the count, 4.
    metrics::Family histogram{"x_seconds", "H.", "histogram", {}, {0.1, 1, 10}, {}};
    // Per bucket, not yet added up: 1 under 0.1, none to 1, 2 to 10, 1 above.
    histogram.series.push_back({{{"test", "GPS"}}, {1, 0, 2, 1}, 21.5, 4});
    // Without labels of its own a series still has braces on its bucket lines, for le, but none on
    // _sum and _count.
    histogram.series.push_back({{}, {0, 0, 0, 0}, 0, 0});
    // A family with nothing in it still writes its HELP and TYPE lines.
    metrics::Family empty{"y", "Nothing yet.", "gauge", {}, {}, {}};
    // The whole text is compared, so the order of families, series and labels and the final line
    // feed are fixed too.
    EXPECT_EQ(metrics::render({counter, histogram, empty}),
              "# HELP x_total Help with a \\\\ and\\na line feed.\n"
              "# TYPE x_total counter\n"
              "x_total{station=\"s\\\"1\",outcome=\"passed\"} 3\n"
              "x_total 0.5\n"
              "# HELP x_seconds H.\n"
              "# TYPE x_seconds histogram\n"
              "x_seconds_bucket{test=\"GPS\",le=\"0.1\"} 1\n"
              "x_seconds_bucket{test=\"GPS\",le=\"1\"} 1\n"
              "x_seconds_bucket{test=\"GPS\",le=\"10\"} 3\n"
              "x_seconds_bucket{test=\"GPS\",le=\"+Inf\"} 4\n"
              "x_seconds_sum{test=\"GPS\"} 21.5\n"
              "x_seconds_count{test=\"GPS\"} 4\n"
              "x_seconds_bucket{le=\"0.1\"} 0\n"
              "x_seconds_bucket{le=\"1\"} 0\n"
              "x_seconds_bucket{le=\"10\"} 0\n"
              "x_seconds_bucket{le=\"+Inf\"} 0\n"
              "x_seconds_sum 0\n"
              "x_seconds_count 0\n"
              "# HELP y Nothing yet.\n"
              "# TYPE y gauge\n");
}

namespace {

// Stands in for the records: the test sets lost before each run to choose what failed() answers.
struct Recorder : RunRecorder {
    bool lost = false;
    bool failed() const override { return lost; }
};

Result result_of(const char* name, Verdict v, const char* label, double seconds)
{
    Result r;
    r.name = name;
    r.judgement.verdict = v;
    r.judgement.label = label;
    r.outcome.seconds = seconds;
    return r;
}

// The line of `text` that starts with `head`, its value; "" if none.
std::string value_of(const std::string& text, const std::string& head)
{
    // The line feed before and the space after make the head match a whole series name: x_total
    // finds neither x_total{...} nor the HELP line. Labels must therefore be given in the order
    // they are written.
    size_t at = text.find("\n" + head + " ");
    if (at == std::string::npos)
        return "";
    // Steps over the head plus the line feed and the space around it.
    at += head.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

} // namespace

// One Metrics lives through all seven runs while each run gets new sinks, so the counters at the
// end are sums over the runs.
TEST(Metrics, FromRuns)
{
    Metrics m("st-3", "1.0", true);
    Recorder rec;
    List<Item> items;
    // The positions matter: the events below name LED as 0 and GPS as 1.
    items.push_back(Item{find_test("LED"), nullptr, 15, false, {}});
    items.push_back(Item{find_test("GPS"), nullptr, 90, false, {}});
    RunState run;
    run.items = &items;
    const std::string s = "station=\"st-3\"";
    // Exactly one of the three states may be 1; the other two must be present as 0, since a
    // missing line reads as "".
    auto state_is = [&](const char* want) {
        std::string text = m.text();
        for (const char* st : {"idle", "running", "asking"})
            EXPECT_EQ(value_of(text, "boardrun_station_state{" + s + ",state=\"" + st + "\"}"),
                      std::string(st) == want ? "1" : "0")
                << want << "\n" << text;
    };
    state_is("idle");
    // Runs as the engine sends them, one outcome after another; a run
    // whose records or logs were lost is records-failed or logs-failed,
    // whatever its tests said (the records first: they outweigh the logs).
    struct Case {
        const char* engine_outcome;
        bool records_lost, logs_lost;
        const char* outcome;
    } runs[] = {{"passed", false, false, "passed"},       {"failed", false, false, "failed"},
                {"passed", true, false, "records-failed"}, {"interrupted", false, false, "interrupted"},
                {"passed", false, true, "logs-failed"},    {"failed", true, true, "records-failed"},
                {"passed", false, false, "passed"}};
    for (const Case& c : runs) {
        // Logs that cannot be written; given to the sink only when the
        // run is to lose them (a station without --log-dir has none).
        LogDirSink logs("/nonexistent/boardrun-logs");
        MetricsSink sink(&m, &rec, c.logs_lost ? &logs : nullptr);
        rec.lost = c.records_lost;
        // Each event reaches the logs before the metrics sink, so a log failure is already known
        // when the sink closes the run.
        logs.run_started(run);
        logs.test_started(run, 0);
        sink.run_started(run);
        state_is("running");
        Result led = result_of("LED", Verdict::fail, "led.not-confirmed", 0.05);
        sink.asking(run, 0, led);
        state_is("asking");
        sink.answered(run, 0, Reply::no);
        state_is("running");
        logs.result(run, 0, led, "no");
        sink.result(run, 0, led, "no");
        sink.result(run, 1, result_of("GPS", Verdict::pass, "", 14.6), "");
        // Set before finished(), when the run is counted under its outcome.
        run.outcome = c.engine_outcome;
        logs.finished(run);
        sink.finished(run);
        state_is("idle");
        // Health follows the latest run: 0 after the third, back to 1 after the fourth.
        EXPECT_EQ(value_of(m.text(), "boardrun_records_healthy{" + s + "}"), c.records_lost ? "0" : "1");
    }
    std::string text = m.text();
    // The five outcomes add up to the seven runs: 2 + 1 + 1 + 2 + 1.
    for (auto [outcome, n] : {std::pair{"passed", "2"}, {"failed", "1"}, {"interrupted", "1"},
                              {"records-failed", "2"}, {"logs-failed", "1"}})
        EXPECT_EQ(value_of(text, "boardrun_boards_total{" + s + ",outcome=\"" + outcome + "\"}"), n) << text;
    EXPECT_EQ(value_of(text, "boardrun_results_total{" + s + ",test=\"LED\",verdict=\"fail\",label=\"led.not-confirmed\"}"), "7");
    EXPECT_EQ(value_of(text, "boardrun_results_total{" + s + ",test=\"GPS\",verdict=\"pass\",label=\"\"}"), "7");
    // 14.6 seconds lies above 10 and below 20, so the bucket to 10 stays at 0 and the one to 20
    // holds all seven.
    EXPECT_EQ(value_of(text, "boardrun_test_duration_seconds_bucket{" + s + ",test=\"GPS\",le=\"10\"}"), "0");
    EXPECT_EQ(value_of(text, "boardrun_test_duration_seconds_bucket{" + s + ",test=\"GPS\",le=\"20\"}"), "7");
    EXPECT_EQ(value_of(text, "boardrun_test_duration_seconds_count{" + s + ",test=\"GPS\"}"), "7");
    EXPECT_EQ(value_of(text, "boardrun_answer_wait_seconds_count{" + s + ",answer=\"no\"}"), "7");
    // Only the two runs that lost their records count here; lost logs alone do not.
    EXPECT_EQ(value_of(text, "boardrun_records_failures_total{" + s + "}"), "2");
    EXPECT_EQ(value_of(text, "boardrun_build_info{" + s + ",version=\"1.0\"}"), "1");
    // A start refused for want of records counts, and shows.
    m.records(false);
    text = m.text();
    // Two from the runs and one from the refused start, which adds no board.
    EXPECT_EQ(value_of(text, "boardrun_records_failures_total{" + s + "}"), "3");
    EXPECT_EQ(value_of(text, "boardrun_records_healthy{" + s + "}"), "0");
}
