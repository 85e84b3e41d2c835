// boardrun's command line and plan files.  A bad one gives a one-line
// message and boardrun exits with status 2.
#ifndef BOARDRUN_OPTIONS_H
#define BOARDRUN_OPTIONS_H

#include "text.h"

namespace boardrun {

struct PlanItem {
    Str name;
    double limit = 0;  // seconds; 0: the test's default
    int line = 0;      // where it stands in its plan file (0: command line)
    // band=LOW-HIGH: the band its reading must lie in, instead of its
    // record's (BATTERY's voltage).
    bool banded = false;
    long band_low = 0, band_high = 0;
};

struct Limit {
    Str name;
    double seconds = 0;
};

struct Options {
    List<Str> tests;       // names given on the command line
    Str plan;              // --plan FILE
    List<Limit> limits;    // --limit NAME=SECONDS, in order (the last one counts)
    Str boardtest;         // --boardtest PATH
    bool ask = false;
    double answer_limit = 60;  // --answer-limit SECONDS
    Str tap, junit, log_dir, board_id;
    bool list = false, help = false, version = false;
};

// False with `error` set on a bad command line.
bool parse_args(int argc, const char* const* argv, Options& o, Str& error);

// A plan: one test name a line, optionally followed by its limit in
// seconds and by band=LOW-HIGH (whole numbers, LOW <= HIGH); '#' starts a
// comment; blank lines are skipped.  `where` names
// the file in messages.  Unknown names are not checked here.
bool parse_plan(const Str& text, const Str& where, List<PlanItem>& items, Str& error);

// A positive number of seconds ("30", "2.5"); false with `error` naming `what`.
bool parse_seconds(const Str& text, const Str& what, double& seconds, Str& error);

extern const char* const usage_text;

} // namespace boardrun

#endif
