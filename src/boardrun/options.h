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
    Str results;           // --results URL: where the run is recorded
    Str station;           // --station ID (default: the host's name)
    bool list = false, help = false, version = false;
};

// `boardrun history ...` and `boardrun yield ...`: questions to the records.
struct Query {
    Str command;  // "history" or "yield"; empty: not a question
    Str results;
    Str board_id;
    bool by_board = false;
    Str test;
    Str since;    // YYYY-MM-DD
    Str format = "table";
    bool help = false;
};

// Whether the command line asks a question (its first word is "history"
// or "yield"); then parses it, false with `error` set when it is bad.
bool is_query(int argc, const char* const* argv);
bool parse_query(int argc, const char* const* argv, Query& q, Str& error);
extern const char* const query_usage_text;

// False with `error` set on a bad command line.
bool parse_args(int argc, const char* const* argv, Options& o, Str& error);

// A plan: one test name a line, optionally followed by its limit in
// seconds; '#' starts a comment; blank lines are skipped.  `where` names
// the file in messages.  Unknown names are not checked here.
bool parse_plan(const Str& text, const Str& where, List<PlanItem>& items, Str& error);

// A positive number of seconds ("30", "2.5"); false with `error` naming `what`.
bool parse_seconds(const Str& text, const Str& what, double& seconds, Str& error);

extern const char* const usage_text;

} // namespace boardrun

#endif
