// The line's numbers for the plant's monitoring (boardrun line's GET
// /metrics), from the records every station writes: runs by station and
// outcome, boards and their first-pass, tests' runs by outcome, failures
// by label, each station's last word, and whether the records answered.
// Counters count the records themselves (they only grow), so they hold
// across restarts of the line's server and of Prometheus.
#ifndef BOARDRUN_SERVE_LINE_METRICS_H
#define BOARDRUN_SERVE_LINE_METRICS_H

#include <string>
#include <vector>

#include "metrics.h"
#include "records/records.h"

namespace boardrun::serve {

// What one scrape asked the records, all time.
struct LineNumbers {
    bool answered = false;          // the records answered every question
    double seconds = 0;             // how long the questions took
    records_db::Yield yield;        // by test
    List<records_db::Bucket> by_station, by_label;
    List<records_db::StationNow> stations;
};

std::vector<metrics::Family> line_families(const LineNumbers& n, const std::string& version);

} // namespace boardrun::serve

#endif
