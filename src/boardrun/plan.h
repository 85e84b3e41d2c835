// What a run is made of before its first test: the plan's tests with their
// limits and bands, the boardtest that runs them, and the names the
// reports and the records give them.  Shared by the terminal's runner and
// the station's page.
#ifndef BOARDRUN_PLAN_H
#define BOARDRUN_PLAN_H

#include "options.h"
#include "tests.h"
#include "text.h"
#include "verdicts.h"

namespace boardrun {

struct Item {
    const TestInfo* test;
    const VerdictRow* row;
    double limit;
    bool banded;  // the plan sets its reading's band (else the record's holds)
    Band band;
};

// The plan: --plan's file, else the tests named, else every test; each
// with its limit (plan, then --limit, else its record's).
bool build_plan(const Options& o, List<Item>& items, Str& error);

// The plan as the records keep it: "NAME LIMIT" a line.
Str plan_text(const List<Item>& items);

// boardtest: --boardtest, else beside boardrun, else on PATH.
bool find_boardtest(const Options& o, Str& exe, Str& error);

// The boardtest the tests run: through --via the far side's (found there
// on its PATH unless --boardtest names it), else this machine's.
bool choose_boardtest(const Options& o, Str& exe, Str& error);

// What the records name as the boardtest run: --build as given, else the
// SHA-256 of the boardtest file ("sha256:" and 64 hex digits), else
// "unknown" (through --via, where the file is the far side's).
Str build_name(const Options& o, const Str& exe);

Str host_name();

double monotonic();

} // namespace boardrun

#endif
