// The station's records: every run of boardrun and each test's result,
// kept in a database (an SQLite file at one station, or a PostgreSQL
// database that a line's stations share), and the questions a line asks
// of them (a board's history, a test's yield).
//
// Only the host build has them: the board's boardrun stays libc-only.
// Everything here is usable without boardrun's runner, so that another
// front end (a web page) can ask the same questions and get the same JSON.
#ifndef BOARDRUN_RECORDS_H
#define BOARDRUN_RECORDS_H

#include "line.h"
#include "report.h"
#include "text.h"

namespace boardrun {
namespace records_db {

// The schema this code writes; older databases are brought up to it when
// opened to write, and read as they are by questions; newer ones are
// refused.
constexpr int schema_version = 8;

// A run as it starts.  Texts are bytes and come back byte for byte.
struct Run {
    Str board_id;  // empty: not given
    Str station;
    Str plan;      // the plan's tests as run: "NAME LIMIT" a line
    Str build;     // boardtest's build identity
    Str started;   // UTC, "2026-12-17T04:30:00.123Z"
    long long retest_of = 0;  // the run (its id) whose failed test this run tests again; 0: none
    Str operator_id;  // who tested the board (a badge); empty: not given
    Str slot;         // the fixture's slot the board sat in; empty: no fixture
};

// One test's result, written as soon as the test is judged.
struct TestRecord {
    int seq = 0;     // its place in the plan, from 1
    Str test;        // "GPS"
    Str verdict;     // pass, fail, error, skip, operator
    Str label;       // the failure's stable label; empty when none
    Str reason;
    double seconds = 0;
    int exit_status = -1;  // -1: did not exit
    int signal = 0;        // ended by this signal; 0: none
    Str answer;            // the operator's answer: yes, no, none (asked, no answer); empty: not asked
    Str out, err;          // standard output and standard error, bytes as printed
    Str answered_by;       // the operator who gave `answer` (yes, no); empty: none, or not known
    // The number the test was judged by and its band (BATTERY: millivolts),
    // when it had one.
    bool has_value = false;
    long long value = 0, band_low = 0, band_high = 0;
};

// A judged test's record: `seq` its place in the plan from 1, `answer` the
// operator's ("yes", "no", "none"; empty: not asked).
TestRecord test_record(int seq, const Result& r, const Str& answer);

// A station as it last said it was: written by the station now and then
// (one row a station, replaced), read by the line's page.
struct Beat {
    Str station;
    Str updated;   // UTC, as Run::started
    Str board_id;  // the board under test; empty: none
    Str test;      // the test running or asking; empty: none
    Str state;     // idle, running, asking
    Str operator_id;  // signed on; empty: none
};

struct Filter {
    Str board_id;
    bool by_board = false;  // --board-id given (an empty id is an id too)
    Str test;               // empty: every test
    Str since;              // a day "YYYY-MM-DD" or an instant (UTC, time_bound); empty: from the first run
    Str until;              // the same; empty: to the last run
    Str station;            // empty: every station
    long long limit = 0;    // history: at most this many runs, the newest; 0: all
    Str operator_id;        // only this operator's runs; empty: everyone's
};

struct HistoryResult {
    int seq = 0;
    Str test, verdict, label, reason, answer;
    Str answered_by;  // empty: nobody answered, or not recorded
    double seconds = 0;
    int exit_status = -1, signal = 0;
    bool has_value = false;  // value and its band, as in TestRecord
    long long value = 0, band_low = 0, band_high = 0;
};

struct HistoryRun {
    long long id = 0;
    Str board_id, station, plan, build, started, ended, outcome;
    long long retest_of = 0;  // 0: none
    Str why_stopped;          // why tests were left unrun; empty: none were (or not recorded)
    Str operator_id;          // empty: none given (or not recorded)
    Str slot;                 // the fixture's slot; empty: no fixture (or not recorded)
    List<HistoryResult> results;
};

struct YieldRow {
    Str test;  // empty: the whole run
    long long runs = 0, passed = 0, failed = 0, errors = 0;
    long long boards = 0, first_pass = 0;  // boards seen; of them, passed at their first run
};

struct LabelCount {
    Str test, label;
    long long count = 0;
};

struct Yield {
    List<YieldRow> tests;  // in boardtest's table order
    YieldRow whole;        // runs as a whole: passed, failed, interrupted as errors
    List<LabelCount> labels;  // failures and errors by label, most seen first
};

// What a fixture's slot was set to hold, and by whom.
struct SlotState {
    Str station, slot;
    Str state;        // "in service", "empty", "out of service"
    Str why;          // as the operator gave it; empty: none given
    Str operator_id;  // signed on then; empty: nobody
    Str at;           // UTC, as Run::started
};

// Takes history's runs one at a time, as they are read.
class RunSink {
public:
    virtual ~RunSink() {}
    // False stops the history (the reader is gone).
    virtual bool take(const HistoryRun& run) = 0;
};

// A database opened for boardrun.
class Store {
public:
    virtual ~Store() {}
    // Starts a run ("running"); its id into `id`.
    virtual bool begin_run(const Run& run, long long& id, Str& error) = 0;
    // One result, in its own transaction.
    virtual bool add_result(long long run, const TestRecord& r, Str& error) = 0;
    // Ends it: "passed", "failed" or "interrupted"; `why_stopped` why tests
    // were left unrun (empty: none were).
    virtual bool end_run(long long run, const char* outcome, const Str& ended, const Str& why_stopped,
                         Str& error) = 0;
    // Runs newest first, each with its results in plan order, handed to
    // `sink` as they are read: however many runs the records hold, only a
    // few are in memory at once.  With a test named, only the runs that ran
    // it and only its results.  False with `error` empty: the sink stopped.
    virtual bool history(const Filter& f, RunSink& sink, Str& error) = 0;
    virtual bool yield(const Filter& f, Yield& y, Str& error) = 0;
    // The line's questions (line.h): whole runs by hour, day, station or
    // label over a window; each station's latest run; a board's runs at
    // every station, newest first, with their outputs (at most `limit`
    // runs; 0: all), handed to `sink` as they are read.
    virtual bool yield_by(const Window& w, By by, List<Bucket>& rows, Str& error) = 0;
    virtual bool stations(const Window& w, List<StationNow>& rows, Str& error) = 0;
    // `operator_id`: only that operator's runs (empty: everyone's).
    virtual bool trace(const Str& board_id, long long limit, const Str& operator_id, TraceSink& sink,
                       Str& error) = 0;
    // The station's row of the heartbeats, made or replaced.
    virtual bool beat(const Beat& b, Str& error) = 0;
    // A slot's change, kept beside the others.
    virtual bool slot_state(const SlotState& s, Str& error) = 0;
};

// What a Store is opened for: `write` records runs; `read` answers
// questions, and changes nothing (so records that may only be read will
// do): no schema is made or brought up, no run is marked interrupted.
enum class Access { write, read };

// Opens the database a --results URL names: "sqlite:PATH",
// "postgresql://..." or "postgres://...", or a plain path (SQLite).  To
// write, it is made or its schema brought up, and runs left "running" by
// a boardrun of this machine that is gone are marked interrupted.  Null
// with `error` set when it cannot.
Store* open_store(const Str& url, Access access, Str& error);

// The same answers as text: "table", "csv" or "json".  Texts that are not
// UTF-8 come out unambiguously: JSON gives each byte that is not part of
// well-formed UTF-8 as the lone surrogate U+DC80+byte (Python's
// "surrogateescape"); the table shows it, and each byte of a C1 control,
// as \xHH (and a backslash as \\); CSV keeps every byte as it is, quoting
// per RFC 4180, but guards a cell that a spreadsheet would take for a
// formula (one that begins with =, +, -, @, a tab or a carriage return)
// with a leading '.
Str yield_text(const Yield& y, const Str& format);

// History's text made run by run, for an answer written as it is read:
// head(), then run() for each, then tail().
class HistoryText {
public:
    explicit HistoryText(const Str& format) : format_(format) {}
    Str head() const;
    Str run(const HistoryRun& run);
    Str tail() const;

private:
    Str format_;
    long long runs_ = 0;
};

// Where an answer goes, piece by piece.
class Out {
public:
    virtual ~Out() {}
    // False when nothing more can go (the reader is gone).
    virtual bool write(const Str& piece) = 0;
};

// Writes to a stdio stream; `error` says why it stopped.
class FileOut : public Out {
public:
    explicit FileOut(FILE* f) : f_(f) {}
    bool write(const Str& piece) override;
    Str error;

private:
    FILE* f_;
};

// The history `f` asks for, as text, to `out` as it is read.  False with
// `error` set when the records fail; false with `error` empty when `out`
// stopped taking it.
bool write_history(Store& store, const Filter& f, const Str& format, Out& out, Str& error);

// A JSON string (with its quotes) for bytes, as above.
Str json_string(const Str& bytes);
// A CSV line (CRLF-ended) of cells, and a text as the table shows it, as above.
Str csv_row(const List<Str>& cells);
Str shown_text(const Str& bytes);

} // namespace records_db
} // namespace boardrun

#endif
