// The station's numbers for the plant's monitoring: boards by outcome,
// results by test, verdict and label, test durations, the station's state,
// the records' health and the operator's answer times, served as
// Prometheus's text exposition format (GET /metrics).  A sink of each run
// feeds them; counters count from the server's start.
#ifndef BOARDRUN_SERVE_METRICS_H
#define BOARDRUN_SERVE_METRICS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"

namespace boardrun {
class LogDirSink;
}

namespace boardrun::serve {

// What GET /metrics answers with.
constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

namespace metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
    Labels labels;
    double value = 0;
};

// One histogram of a family: per bucket the observations that fell in it
// (not yet cumulative: rendering adds them up), the one past the last
// bound last.
struct Series {
    Labels labels;
    std::vector<uint64_t> counts;  // bounds.size() + 1
    double sum = 0;
    uint64_t count = 0;
};

struct Family {
    std::string name;
    std::string help;
    std::string type;              // counter, gauge, histogram
    std::vector<Sample> samples;   // counters and gauges
    std::vector<double> bounds;    // histograms: the buckets' upper bounds, rising
    std::vector<Series> series;
};

// A label's value as the format writes it between its quotes: a backslash,
// a double quote and a line feed escaped, and bytes that are not UTF-8 as
// U+FFFD (Prometheus refuses a label value that is not).
std::string label_value(const std::string& value);
// A number as the format writes it: integers without a point, +Inf, -Inf, NaN.
std::string number(double v);
// The families in the text exposition format, version 0.0.4.
std::string render(const std::vector<Family>& families);

} // namespace metrics

// The station's numbers, from the server's start.  Every call is safe
// from any thread.
class Metrics {
public:
    enum class State { idle, running, asking };

    // `records`: this station keeps records (their health is shown).
    Metrics(std::string station, std::string version, bool records);

    // `slot`: a fixture's slot; the station is in the busiest of its
    // slots' states (asking, else running, else idle).
    void state(State s, const std::string& slot = std::string());
    void result(const std::string& test, const char* verdict, const std::string& label, double seconds);
    void answered(const char* answer, double waited);
    // A board's run ended: its outcome as the API says it (passed, failed,
    // interrupted, records-failed, logs-failed).
    void board(const std::string& outcome);
    // Writing the records worked, or did not (a run's, or the start of one).
    void records(bool ok);

    std::vector<metrics::Family> families();
    std::string text() { return metrics::render(families()); }

private:
    struct Histogram {
        std::vector<uint64_t> counts;
        double sum = 0;
        uint64_t count = 0;
    };
    static void observe(Histogram& h, const std::vector<double>& bounds, double v);

    std::mutex mu_;
    const std::string station_, version_;
    const bool keeps_records_;
    std::map<std::string, State> states_;  // by slot ("" without a fixture)
    std::map<std::string, uint64_t> boards_;
    std::map<std::vector<std::string>, uint64_t> results_;  // test, verdict, label
    std::map<std::string, Histogram> durations_;            // by test
    std::map<std::string, Histogram> waits_;                // by answer
    bool records_ok_ = true;
    uint64_t records_failures_ = 0;
};

// The sink that feeds a station's numbers from one run.  It comes after
// the records and the logs in the run's sinks, so that when the run is
// over it knows whether they were written.
class MetricsSink : public Sink {
public:
    // `m` may be null: the sink then keeps nothing.
    MetricsSink(Metrics* m, const RunRecorder* recorder, const LogDirSink* logs)
        : m_(m), recorder_(recorder), logs_(logs)
    {
    }
    void run_started(const RunState&) override;
    void asking(const RunState&, size_t k, const Result&) override;
    void answered(const RunState&, size_t k, Reply reply) override;
    void result(const RunState&, size_t k, const Result& r, const Str& answer) override;
    void finished(const RunState& run) override;

private:
    Metrics* m_;
    const RunRecorder* recorder_;
    const LogDirSink* logs_;
    double asked_at_ = 0;
};

} // namespace boardrun::serve

#endif
