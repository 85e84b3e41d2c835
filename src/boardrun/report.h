// boardrun's reports: the summary table, TAP version 14 and JUnit XML.
#ifndef BOARDRUN_REPORT_H
#define BOARDRUN_REPORT_H

#include <cstdio>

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
    Str host;
    Str start_time;  // UTC, ISO 8601 ("2026-12-17T04:30:00Z")
    Str boardtest;   // the executable run
    double seconds = 0;  // the whole run
};

struct Counts {
    int pass = 0, fail = 0, error = 0, skip = 0, operator_ = 0;
};
Counts count(const List<Result>& results);

// "12.3 s", "0.25 s", "60 s"
Str format_seconds(double s);

// One line for a finished test: "NAME  verdict  0.2 s / 60 s  reason", padded.
Str result_line(const Result& r, size_t width);

void write_summary(FILE* f, const List<Result>& results);
void write_tap(FILE* f, const List<Result>& results, const RunInfo& info);
void write_junit(FILE* f, const List<Result>& results, const RunInfo& info);

// Building blocks, exposed for their tests.
Str yaml_scalar(const Str& text, int indent);
Str xml_escape(const Str& text, bool attribute);
Str tap_escape(const Str& text);

} // namespace boardrun

#endif
