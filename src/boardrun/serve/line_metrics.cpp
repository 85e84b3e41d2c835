/*
 * Turns what one scrape learned from the records into metric families for Prometheus.
 * LineApi::metrics fills a LineNumbers, passes it here and renders the result as text. Three
 * families on the server and the records' health are given every time; those with the line's
 * numbers follow only if the records answered. Nothing is kept between calls, so each scrape
 * stands on the records alone.
 */
#include "line_metrics.h"
#include "str.h"

namespace boardrun::serve {

std::vector<metrics::Family> line_families(const LineNumbers& n, const std::string& version)
{
    using metrics::Family;
    std::vector<Family> f;
    f.push_back({"boardrun_line_build_info", "boardrun's version; always 1.", "gauge", {{{{"version", version}}, 1}},
                 {}, {}});
    f.push_back({"boardrun_line_records_healthy", "Whether the records answered this scrape's questions (1) or not (0).",
                 "gauge", {{{}, n.answered ? 1.0 : 0.0}}, {}, {}});
    f.push_back({"boardrun_line_records_question_seconds", "How long this scrape's questions to the records took.",
                 "gauge", {{{}, n.seconds}}, {}, {}});
    // After a failure n may hold the answers of the first questions, so none of them is used, not
    // even those that came.
    if (!n.answered)
        return f;  // no numbers rather than numbers that went back to nothing

    Family runs{"boardrun_line_runs_total", "Runs the stations ended, by station and outcome.", "counter", {}, {}, {}};
    Family running{"boardrun_line_runs_running", "Runs under way (or left so by a station that stopped), by station.",
                   "gauge", {}, {}, {}};
    Family boards{"boardrun_line_boards_total", "Boards by the station of their first run.", "counter", {}, {}, {}};
    Family first{"boardrun_line_boards_first_pass_total", "Boards that passed at their first run, by its station.",
                 "counter", {}, {}, {}};
    for (const records_db::Bucket& b : n.by_station) {
        const std::pair<std::string, std::string> st{"station", str(b.key)};
        // All three outcomes are written even at 0, so a station's "failed" series exists before
        // its first failure. A run's errors are called "interrupted" here, a test's "errored"
        // below.
        for (auto [outcome, count] : {std::pair<const char*, long long>{"passed", b.passed},
                                      {"failed", b.failed}, {"interrupted", b.errors}})
            runs.samples.push_back({{st, {"outcome", outcome}}, static_cast<double>(count)});
        // Runs without an outcome are what remains: 100 runs with 90 passed, 6 failed and 1 error
        // leave 3. This can fall again, hence a gauge.
        running.samples.push_back({{st}, static_cast<double>(b.runs - b.passed - b.failed - b.errors)});
        boards.samples.push_back({{st}, static_cast<double>(b.boards)});
        first.samples.push_back({{st}, static_cast<double>(b.first_pass)});
    }
    f.push_back(runs);
    f.push_back(running);
    f.push_back(boards);
    f.push_back(first);

    Family tests{"boardrun_line_test_runs_total",
                 "Runs that ran a test, by test and how it went there (skipped: nothing to judge); a test named twice "
                 "in a plan counts once a run.",
                 "counter", {}, {}, {}};
    for (const records_db::YieldRow& y : n.yield.tests)
        for (auto [outcome, count] : {std::pair<const char*, long long>{"passed", y.passed},
                                      {"failed", y.failed}, {"errored", y.errors},
                                      {"skipped", y.runs - y.passed - y.failed - y.errors}})
            tests.samples.push_back({{{"test", str(y.test)}, {"outcome", outcome}}, static_cast<double>(count)});
    f.push_back(tests);

    Family labels{"boardrun_line_failures_total", "Runs whose test failed or erred with a label, by test and label.",
                  "counter", {}, {}, {}};
    // In this list the bucket's key is the label and the test stands beside it; in by_station the
    // key is the station.
    for (const records_db::Bucket& b : n.by_label)
        labels.samples.push_back({{{"test", str(b.test)}, {"label", str(b.key)}}, static_cast<double>(b.runs)});
    f.push_back(labels);

    Family seen{"boardrun_line_station_last_seen_timestamp_seconds",
                "When each station was last heard of (its latest run's end, or its start and results so far).",
                "gauge", {}, {}, {}};
    Family silent{"boardrun_line_station_silent", "Whether a station has said nothing for a while (1) or not (0).",
                  "gauge", {}, {}, {}};
    for (const records_db::StationNow& s : n.stations) {
        const std::pair<std::string, std::string> st{"station", str(s.station)};
        long long t = records_db::epoch_of(s.last_seen);
        // A negative time marks a last_seen that gives no instant. The sample is left out rather
        // than dated before 1970, while the silent gauge below is still written for that station.
        if (t >= 0)
            seen.samples.push_back({{st}, static_cast<double>(t)});
        silent.samples.push_back({{st}, s.silent ? 1.0 : 0.0});
    }
    f.push_back(seen);
    f.push_back(silent);
    return f;
}

} // namespace boardrun::serve
