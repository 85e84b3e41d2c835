// boardrun's reports: the summary table, TAP version 13 and JUnit XML.
#ifndef BOARDRUN_REPORT_H
#define BOARDRUN_REPORT_H

#include <cstdio>

#include "results.h"
#include "text.h"

namespace boardrun {

// One line for a finished test: "NAME  verdict  0.2 s / 60 s  reason", padded.
Str result_line(const Result& r, size_t width);

void write_summary(FILE* f, const List<Result>& results);
void write_junit(FILE* f, const List<Result>& results, const RunInfo& info);

// The same reports written as the run goes, so that no test's output has
// to stay in memory: TAP's head (with the plan as planned) before the
// first test, a test as it finishes, and "Bail out!" when the run is cut
// short; JUnit's cases (spooled by the caller, since its head carries the
// totals), a case for each test left unrun, then head and tail.
void write_tap_head(FILE* f, size_t planned, const RunInfo& info);
void write_tap_result(FILE* f, size_t number, const Result& r);
void write_tap_bail(FILE* f, const Str& reason);
void write_junit_head(FILE* f, const Counts& c, size_t tests, const RunInfo& info);
void write_junit_case(FILE* f, const Result& r);
void write_junit_not_run(FILE* f, const Str& name, const Str& reason);
void write_junit_tail(FILE* f);

// Building blocks, exposed for their tests.
Str yaml_scalar(const Str& text, int indent);
Str xml_escape(const Str& text, bool attribute);
Str tap_escape(const Str& text);

} // namespace boardrun

#endif
