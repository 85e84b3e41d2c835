/*
 * Counts what a station's runs do and writes the totals as Prometheus text. MetricsSink turns the
 * events of a run into calls on a Metrics object, which adds them to maps behind one mutex.
 * Metrics::families copies those maps into plain Family values under the lock, and metrics::render
 * then formats that copy without it. The sink remembers when the last question was asked, so its
 * asking must come before answered for the wait to mean anything.
 */
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "plan.h"
#include "sinks.h"
#include "str.h"
#include "verdicts.h"

namespace boardrun::serve {

namespace metrics {

namespace {

// The length of the UTF-8 sequence at s[i], or 0 if it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8_length(const std::string& s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    // A stray continuation byte gives n == 0; a sequence cut off by the end of the string is
    // refused here, before the loop below reads past it.
    if (n == 0 || i + n > s.size())
        return 0;
    unsigned long cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    // Indexed by n, the smallest code point that needs n bytes: 0xc0 0xaf decodes to 0x2f, below
    // 0x80, so it is refused as overlong.
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

// HELP text: a backslash and a line feed escaped.
std::string help_text(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

// Without labels and `le` the braces are left out altogether. A size above 1 means something
// already follows the opening brace, so a comma is due.
std::string label_set(const Labels& labels, const char* le = nullptr)
{
    if (labels.empty() && !le)
        return std::string();
    std::string out = "{";
    for (const auto& [name, value] : labels)
        out += (out.size() > 1 ? "," : "") + name + "=\"" + label_value(value) + "\"";
    if (le)
        out += std::string(out.size() > 1 ? "," : "") + "le=\"" + le + "\"";
    return out + "}";
}

} // namespace

std::string label_value(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size();) {
        size_t n = utf8_length(value, i);
        if (n == 0) {
            // Only one byte is given up before trying again, so valid text after a broken sequence
            // survives: 0xe2 0x82 'A' becomes two U+FFFD and then A.
            out += "\xef\xbf\xbd";
            ++i;
            continue;
        }
        char c = value[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out.append(value, i, n);
        i += n;
    }
    return out;
}

std::string number(double v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    // Whole numbers need their own branch: the loop below would accept 60 at precision 1 as
    // "6e+01". Under 1e15 the digits and a sign fit easily in buf.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    // The shortest text that reads back as the same number.
    for (int precision = 1; precision <= 17; ++precision) {
        // For 0.25, precision 1 gives "0.2", which reads back differently, and precision 2 gives
        // "0.25". Seventeen significant digits are enough for any double, so the loop ends with an
        // exact text.
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v)
            break;
    }
    return buf;
}

std::string render(const std::vector<Family>& families)
{
    std::string out;
    for (const Family& f : families) {
        out += "# HELP " + f.name + " " + help_text(f.help) + "\n";
        out += "# TYPE " + f.name + " " + f.type + "\n";
        for (const Sample& s : f.samples)
            out += f.name + label_set(s.labels) + " " + number(s.value) + "\n";
        for (const Series& s : f.series) {
            uint64_t below = 0;
            for (size_t b = 0; b < f.bounds.size(); ++b) {
                // Each bucket line counts everything up to its bound: counts of 1, 0, 2 are
                // written as 1, 1, 3. A series with fewer counts than bounds adds 0 for the rest.
                below += b < s.counts.size() ? s.counts[b] : 0;
                out += f.name + "_bucket" + label_set(s.labels, number(f.bounds[b]).c_str()) + " " +
                       std::to_string(below) + "\n";
            }
            // The +Inf bucket takes the total rather than the running sum, so it agrees with
            // _count and includes observations past the last bound.
            out += f.name + "_bucket" + label_set(s.labels, "+Inf") + " " + std::to_string(s.count) + "\n";
            out += f.name + "_sum" + label_set(s.labels) + " " + number(s.sum) + "\n";
            out += f.name + "_count" + label_set(s.labels) + " " + std::to_string(s.count) + "\n";
        }
    }
    return out;
}

} // namespace metrics

namespace {

// A test runs from a tenth of a second (banners only) to a few minutes
// (GPS searching, a person at the keys).
const std::vector<double> duration_bounds = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60, 120, 300};
// The operator answers in seconds; the default limit is a minute.
const std::vector<double> wait_bounds = {1, 2.5, 5, 10, 20, 30, 60, 120, 300};

const char* const outcomes[] = {"passed", "failed", "interrupted", "records-failed", "logs-failed"};

} // namespace

Metrics::Metrics(std::string station, std::string version, bool records)
    : station_(std::move(station)), version_(std::move(version)), keeps_records_(records)
{
    // Every outcome from the start, at 0: a rate over a new series works.
    for (const char* o : outcomes)
        boards_[o] = 0;
}

// Puts v in the first bucket whose bound is not below it, so bounds are inclusive and must rise:
// with duration_bounds, 0.25 lands in bucket 1 and 301 in the extra one at index 12. The counts
// are sized on the first call only, so a histogram must be given the same bounds each time.
// Callers hold mu_.
void Metrics::observe(Histogram& h, const std::vector<double>& bounds, double v)
{
    if (h.counts.empty())
        h.counts.assign(bounds.size() + 1, 0);
    size_t b = 0;
    while (b < bounds.size() && v > bounds[b])
        ++b;
    ++h.counts[b];
    h.sum += v;
    ++h.count;
}

void Metrics::state(State s, const std::string& slot)
{
    std::lock_guard<std::mutex> lock(mu_);
    states_[slot] = s;
}

void Metrics::result(const std::string& test, const char* verdict, const std::string& label, double seconds)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The key's order is relied on by families, which reads it back by position. `verdict` becomes
    // a std::string here and so must not be null.
    ++results_[{test, verdict, label}];
    observe(durations_[test], duration_bounds, seconds);
}

void Metrics::answered(const char* answer, double waited)
{
    std::lock_guard<std::mutex> lock(mu_);
    observe(waits_[answer], wait_bounds, waited);
}

void Metrics::board(const std::string& outcome)
{
    std::lock_guard<std::mutex> lock(mu_);
    // An outcome outside the list set up by the constructor gets a series of its own, starting at
    // 1.
    ++boards_[outcome];
}

void Metrics::records(bool ok)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The flag follows the latest call while the failure count only grows: a failure and then a
    // success leave healthy at 1 and failures at 1.
    records_ok_ = ok;
    if (!ok)
        ++records_failures_;
}

std::vector<metrics::Family> Metrics::families()
{
    using metrics::Family;
    using metrics::Series;
    // Held until the whole copy is made, so all the families describe the same moment. The mutex
    // is not recursive: calling a method here that locks it would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    const std::pair<std::string, std::string> st{"station", station_};
    std::vector<Family> f;

    f.push_back({"boardrun_build_info", "boardrun's version; always 1.", "gauge", {{{st, {"version", version_}}, 1}}, {}, {}});

    Family boards{"boardrun_boards_total", "Boards whose run ended, by outcome.", "counter", {}, {}, {}};
    for (const auto& [outcome, n] : boards_)
        boards.samples.push_back({{st, {"outcome", outcome}}, static_cast<double>(n)});
    f.push_back(boards);

    Family results{"boardrun_results_total", "Test results, by test, verdict and label (empty for a pass or a skip).",
                   "counter", {}, {}, {}};
    for (const auto& [key, n] : results_)
        results.samples.push_back(
            {{st, {"test", key[0]}, {"verdict", key[1]}, {"label", key[2]}}, static_cast<double>(n)});
    f.push_back(results);

    // Copies the per-bucket counts as they are, together with the bounds render needs to label
    // them. With nothing observed yet the family is still added, so its HELP and TYPE lines appear
    // without series.
    auto histogram = [&](const char* name, const char* help, const char* label,
                         const std::map<std::string, Histogram>& from, const std::vector<double>& bounds) {
        Family h{name, help, "histogram", {}, bounds, {}};
        for (const auto& [key, data] : from)
            h.series.push_back(Series{{st, {label, key}}, data.counts, data.sum, data.count});
        f.push_back(h);
    };
    histogram("boardrun_test_duration_seconds", "How long each test ran, by test.", "test", durations_,
              duration_bounds);
    histogram("boardrun_answer_wait_seconds",
              "How long the operator's answer to a question took, by answer (yes, no, none: no answer in time).",
              "answer", waits_, wait_bounds);

    State now = State::idle;
    // std::max relies on the order in which State is declared, idle < running < asking. One slot
    // asking and another running gives asking; no slots at all gives idle.
    for (const auto& [slot, one] : states_)
        now = std::max(now, one);
    Family state{"boardrun_station_state", "The station's state: 1 for the one it is in.", "gauge", {}, {}, {}};
    // Every state is written each time, so the one just left drops to 0 instead of keeping its old
    // 1.
    for (auto [s, name] : {std::pair{State::idle, "idle"}, {State::running, "running"}, {State::asking, "asking"}})
        state.samples.push_back({{st, {"state", name}}, now == s ? 1.0 : 0.0});
    f.push_back(state);

    if (keeps_records_) {
        f.push_back({"boardrun_records_healthy",
                     "Whether the last writing of the station's records worked (1) or failed (0).", "gauge",
                     {{{st}, records_ok_ ? 1.0 : 0.0}}, {}, {}});
        f.push_back({"boardrun_records_failures_total",
                     "Runs whose records could not all be written, and starts refused for want of records.",
                     "counter", {{{st}, static_cast<double>(records_failures_)}}, {}, {}});
    }
    return f;
}

void MetricsSink::run_started(const RunState& run)
{
    if (!m_)
        return;
    m_->state(Metrics::State::running, str(run.info.slot));
}

void MetricsSink::asking(const RunState& run, size_t, const Result&)
{
    if (!m_)
        return;
    // One time is kept per sink: a second question before the first is answered would overwrite
    // it.
    asked_at_ = monotonic();
    m_->state(Metrics::State::asking, str(run.info.slot));
}

void MetricsSink::answered(const RunState& run, size_t, Reply reply)
{
    if (!m_)
        return;
    // Asked at 12.0 and answered at 19.5 records a wait of 7.5, which falls in the bucket up to
    // 10.
    m_->answered(reply_answer(reply), monotonic() - asked_at_);
    m_->state(Metrics::State::running, str(run.info.slot));
}

void MetricsSink::result(const RunState&, size_t, const Result& r, const Str&)
{
    if (!m_)
        return;
    const Judgement& j = r.judgement;
    // The name and label are copied by length, not up to a first zero byte.
    m_->result(std::string(r.name.c_str(), r.name.size()), verdict_name(j.verdict),
              std::string(j.label.c_str(), j.label.size()), r.outcome.seconds);
}

// The outcome as the station's API gives it: lost records or logs outweigh
// the tests' verdicts (the board is tested again).
void MetricsSink::finished(const RunState& run)
{
    if (!m_)
        return;
    // Read once, so the health flag and the board's outcome below cannot disagree. Without a
    // recorder the health is left untouched.
    bool records_failed = recorder_ && recorder_->failed();
    if (recorder_)
        m_->records(!records_failed);
    // The order decides: when both records and logs failed, the board counts once, as
    // records-failed.
    m_->board(records_failed                ? "records-failed"
             : logs_ && logs_->failed()    ? "logs-failed"
                                           : run.outcome);
    // Only this run's slot goes idle; the station still shows running or asking while another slot
    // is busy.
    m_->state(Metrics::State::idle, str(run.info.slot));
}

} // namespace boardrun::serve
