// The line's questions to the records (line.cpp): whole runs counted by
// hour, day or station, failures by label, each station's board now, and
// a board's trace with its outputs.  Everything is counted by the
// database (GROUP BY), so an answer is as large as its buckets, never as
// the records.  Included by records.h, whose Store asks them.
#ifndef BOARDRUN_RECORDS_LINE_H
#define BOARDRUN_RECORDS_LINE_H

#include "text.h"

namespace boardrun {
namespace records_db {

struct HistoryRun;

// Runs started in [from, until), each an instant or a day as the records
// keep them ("2026-12-17T08:00:00Z", "2026-12-17"; UTC); empty: no bound.
struct Window {
    Str from, until;
    Str station;  // empty: every station
    Str operator_id;  // only this operator's runs; empty: everyone's
};

// What whole runs are grouped by; label: failures and errors by label.
enum class By { hour, day, station, label };

// "hour", "day", ... into `by`; false for another word.
bool by_named(const Str& word, By& by);
const char* by_name(By by);

// One bucket of whole runs.  `key`: the hour ("2026-12-17T08"), the day
// ("2026-12-17"), the station's name; by label, the label (and `test`,
// whose failure it is), with `runs` the runs that had it.
struct Bucket {
    Str key, test;
    long long runs = 0, passed = 0, failed = 0, errors = 0;  // errors: interrupted runs
    long long boards = 0, first_pass = 0;  // runs that were their board's first; of them, passed
};

// A station as its latest run shows it.
struct StationNow {
    Str station, board_id, started, ended, outcome;  // outcome "running" while it runs
    long long run = 0;
    long long planned = 0, done = 0, bad = 0;  // the plan's tests, results so far, of them failed or erred
    Str current;                 // running: the test after the last result (its plan's next)
    Str last_test, last_verdict;  // the last result
    Str last_seen;               // its end, or its start plus its results' seconds
    bool silent = false;         // nothing heard of it for `silent_after` seconds
    // Its heartbeat (what `boardrun serve` says it does now), if it wrote one.
    bool beat = false;
    Str beat_updated, beat_board_id, beat_test, beat_state, beat_operator;
    bool beat_silent = false;    // no heartbeat for `beat_silent_after` seconds
};

// Seconds without a heartbeat after which a station is shown as silent:
// a station beats every few seconds while it is up.
constexpr long long beat_silent_after = 60;

// Seconds without a word after which a station is shown as silent.
constexpr long long silent_after = 15 * 60;

// A result's outputs, for a board's trace.
struct Outputs {
    int seq = 0;
    Str out, err;
};

// Takes a board's runs one at a time, each with its results' outputs.
class TraceSink {
public:
    virtual ~TraceSink() {}
    virtual bool take(const HistoryRun& run, const List<Outputs>& outputs) = 0;
};

// The state of a station from its latest run's record (its plan, the
// highest place in the plan of its results, their seconds) and the time
// now (seconds since the epoch): the plan's size, the current test, when
// it was last heard of, whether it is silent.  Pure: the row in, the state out.
void station_state(StationNow& s, const Str& plan, long long last_seq, double seconds_done, long long now);

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SSZ" or with milliseconds (".123Z"),
// as the records compare it (milliseconds cut); false for anything else.
bool window_bound(const Str& text, Str& bound);

// Seconds since the epoch of a record's time ("2026-12-17T08:54:39Z"); -1
// when it is not one.
long long epoch_of(const Str& t);

// The answers as text: "table", "csv" or "json" (as yield_text).
Str buckets_text(By by, const List<Bucket>& rows, const Str& format);
Str stations_text(const List<StationNow>& rows, const Str& format);

// A board's trace as text, run by run (head, run, tail), as HistoryText.
class TraceText {
public:
    explicit TraceText(const Str& format) : format_(format) {}
    Str head() const;
    Str run(const HistoryRun& run, const List<Outputs>& outputs);
    Str tail() const;

private:
    Str format_;
    long long runs_ = 0;
};

} // namespace records_db
} // namespace boardrun

#endif
