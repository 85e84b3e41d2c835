// boardrun's reports: the summary table, TAP version 14 and JUnit XML.
#ifndef BOARDRUN_REPORT_H
#define BOARDRUN_REPORT_H

#include <ostream>
#include <string>
#include <vector>

#include "tests.h"
#include "verdicts.h"

namespace boardrun {

struct Result {
    std::string name;
    Outcome outcome;
    Judgement judgement;
};

struct RunInfo {
    std::string board_id;    // empty: not given
    std::string host;
    std::string start_time;  // UTC, ISO 8601 ("2026-12-17T04:30:00Z")
    std::string boardtest;   // the executable run
    double seconds = 0;      // the whole run
};

struct Counts {
    int pass = 0, fail = 0, error = 0, skip = 0, operator_ = 0;
};
Counts count(const std::vector<Result>& results);

// "12.3 s", "0.25 s", "60 s"
std::string format_seconds(double s);

// One line for a finished test: "KEY911      pass    0.2 s / 60 s  [KEY911] Key Press Down!!"
std::string result_line(const Result& r, int width);

void write_summary(std::ostream& os, const std::vector<Result>& results);
void write_tap(std::ostream& os, const std::vector<Result>& results, const RunInfo& info);
void write_junit(std::ostream& os, const std::vector<Result>& results, const RunInfo& info);

// Building blocks, exposed for their tests.
std::string yaml_scalar(const std::string& text, int indent);
std::string xml_escape(const std::string& text, bool attribute);
std::string tap_escape(const std::string& text);

} // namespace boardrun

#endif
