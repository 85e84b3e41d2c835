// boardrun's verdict table: for each test of boardtest, which lines of its
// output mean pass or fail, whether a person has to judge it, and how long
// it may run.  The rows are data (verdicts.cpp); judge() applies a row to
// one finished run.
#ifndef BOARDRUN_VERDICTS_H
#define BOARDRUN_VERDICTS_H

#include "text.h"

namespace boardrun {

// How a test is judged once it has run to its end banner.
enum class Kind {
    judged,     // its own lines say pass or fail
    operator_,  // it only exercises a device: a person watching the board decides
    banners,    // it prints its two banners and nothing else: nothing to check
};

// How a pattern is compared with one line of the test's output (the line
// without its line end and without one carriage return before it).
enum class Match {
    line,    // the whole line
    prefix,  // the line starts with it
    shape,   // the whole line, where "%d" stands for a whole number
             // (optional '-', digits) and a blank for one or more blanks
};

struct Pattern {
    Match how;
    const char* text;
    // Shown as the verdict's reason when the pattern decides; "{line}"
    // stands for the line that matched.
    const char* reason;
};

constexpr int max_need = 3, max_fail = 5;

struct VerdictRow {
    const char* name = "";
    Kind kind = Kind::judged;
    // Lines that must all appear between the banners; for a judged test
    // they are its pass lines, for an operator's test the lines without
    // which there is nothing to show him.  `missing` is the reason when one
    // is absent.
    Pattern need[max_need] = {};
    int needs = 0;
    const char* missing = "";
    // Lines that fail the test wherever they appear (the first one printed
    // gives the reason).
    Pattern fail[max_fail] = {};
    int fails = 0;
    // The test's standard error carries only failure reports (of system
    // calls or of the shell commands it runs): anything there fails it.
    bool stderr_fails = false;
    const char* question = "";  // operator's tests: asked with --ask
    const char* prompt = "";    // what a person has to do while it runs (keys, touch)
    double limit = 10;          // default time limit, seconds
    const char* waits = "";     // what the limit is made of, for the limit table
};

// The table, one row per test name of boardtest.
const VerdictRow* verdict_table(size_t* count);
// The row of a test name, or null.
const VerdictRow* verdict_row(const char* name);

enum class Verdict { pass, fail, error, skip, operator_ };
const char* verdict_name(Verdict v);

// What happened to one run, as the runner saw it.
struct Outcome {
    Str out;                 // standard output (the pseudo-terminal): its head and tail (Capture)
    Str err;                 // standard error: its head and tail
    bool exited = false;     // ended by exit (status valid)
    int status = 0;          // exit status
    int signal = 0;          // ended by this signal (when not exited)
    bool timed_out = false;  // ended by boardrun after its limit
    bool interrupted = false;   // ended by boardrun because it was interrupted
    bool start_failed = false;  // boardtest could not be started
    double seconds = 0;
    double limit = 0;
};

struct Judgement {
    Verdict verdict = Verdict::error;
    Str reason;
    // For errors, what kind: "timeout", "signal", "exit", "no-start-banner",
    // "no-end-banner", "start", "interrupted"; for failures "fail"; empty otherwise.
    const char* type = "";
};

// Judges a run of the test named by `row` with the given banners.  An
// operator's test that shows nothing wrong comes out as Verdict::operator_;
// the caller asks the question, if it may.
Judgement judge(const VerdictRow& row, const char* start_banner, const char* end_banner,
                const Outcome& o);

// The last line of a text that holds more than blanks, trimmed; empty if none.
Str last_line(const Str& text);

// Whether a line matches a pattern (exposed for its tests).
bool matches(const Pattern& p, const Str& line);

} // namespace boardrun

#endif
