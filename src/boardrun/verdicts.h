// boardrun's verdicts: judge() applies a test's record (src/probes/*_record.h,
// the same texts boardtest prints) to one finished run.
#ifndef BOARDRUN_VERDICTS_H
#define BOARDRUN_VERDICTS_H

#include "record.h"
#include "text.h"

namespace boardrun {

using records::Band;
using records::Kind;
using records::Match;
using Pattern = records::Line;
using VerdictRow = records::TestRecord;

// The record of a test name, or null.
const VerdictRow* verdict_row(const char* name);

// The band of a record's reading (its first pass line that has one), or null.
const Band* record_band(const VerdictRow& row);

// "judged by" as the limit table shows it: "its lines", "operator", "nothing".
const char* kind_name(Kind k);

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
    // "no-end-banner", "start", "interrupted", "no-answer" (nobody answered
    // the operator's question); for failures "fail" ("operator" when the
    // operator said no); empty otherwise.
    const char* type = "";
    // Stable name of what failed or erred, for the reports: the record's
    // label of the line that decided ("gps.cold-start-01"), else the test's
    // name and the type ("key911.timeout"); empty for a pass or a skip.
    Str label;
    // The number a band held the test to (BATTERY's millivolts) and the
    // band, when the judge read one.
    bool has_reading = false;
    long reading = 0, band_low = 0, band_high = 0;
};

// A label of a test's own: its name in lower case, a dot, then `what`.
Str test_label(const char* name, const char* what);

// Judges a run of the test named by `row` with the given banners.  An
// operator's test that shows nothing wrong comes out as Verdict::operator_;
// the caller asks the question, if it may.  `band`, when given, replaces
// the record's band of the test's reading.
Judgement judge(const VerdictRow& row, const char* start_banner, const char* end_banner,
                const Outcome& o, const Band* band = nullptr);

// What came of asking the operator an operator's test's question.
enum class Reply { yes, no, late, end_of_input, interrupted };

// The answer as the records keep it: "yes", "no" or "none" (asked, no answer).
const char* reply_answer(Reply r);

// The judgement of an operator's test by the operator's reply.  `limit` is
// how long the answer was awaited; `interruption` says what cut the wait
// short ("interrupted by SIGTERM").
Judgement operator_judgement(const char* name, const char* question, Reply reply, double limit,
                             const Str& interruption);

// The last line of a text that holds more than blanks, trimmed; empty if none.
Str last_line(const Str& text);

// Whether a line matches a pattern (exposed for its tests).
bool matches(const Pattern& p, const Str& line);

} // namespace boardrun

#endif
