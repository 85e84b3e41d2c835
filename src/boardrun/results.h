// What one run of the plan comes to: each test's result, the run's own
// facts, and the counts of its verdicts.  Read by the run engine, the
// reports and the records alike.
#ifndef BOARDRUN_RESULTS_H
#define BOARDRUN_RESULTS_H

#include "text.h"
#include "verdicts.h"

namespace boardrun {

struct Result {
    Str name;
    Outcome outcome;
    Judgement judgement;
};

struct RunInfo {
    Str board_id;    // empty: not given
    Str slot;        // the fixture's slot the board sits in; empty: no fixture
    Str host;
    Str start_time;  // UTC, ISO 8601 ("2026-12-17T04:30:00Z")
    Str boardtest;   // the executable run
    double seconds = 0;  // the whole run
};

struct Counts {
    int pass = 0, fail = 0, error = 0, skip = 0, operator_ = 0;
    int not_run = 0;  // left unrun by a run cut short
};
Counts count(const List<Result>& results);

} // namespace boardrun

#endif
