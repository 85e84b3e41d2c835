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
    Str results;           // --results URL: where the run is recorded
    Str station;           // --station ID (default: the host's name)
    List<Str> via;         // --via PREFIX, split into words: each test runs as PREFIX boardtest NAME
    bool overlap = false;  // --overlap: self-judging tests run beside the others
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

// Splits --via's PREFIX into words as a shell would split a plain command,
// without a shell: blanks separate words; '...' keeps everything inside as
// it is; "..." keeps everything but a backslash before " \ $ ` or a line
// end; a backslash outside quotes keeps the next character.  Nothing is
// expanded ($, *, ~ are plain characters).  False with `error` set for an
// unclosed quote or an empty prefix.
bool split_words(const Str& text, List<Str>& words, Str& error);

// A plan: one test name a line, optionally followed by its limit in
// seconds and by band=LOW-HIGH (whole numbers, LOW <= HIGH); '#' starts a
// comment; blank lines are skipped.  `where` names
// the file in messages.  Unknown names are not checked here.
bool parse_plan(const Str& text, const Str& where, List<PlanItem>& items, Str& error);

// Most seconds a limit may be: a day.
constexpr double max_seconds = 86400;

// Largest plan file read; a plan is a line a test.
constexpr size_t max_plan_size = 1 << 20;

// A positive decimal number of seconds ("30", "2.5"), at most max_seconds;
// false with `error` naming `what`.
bool parse_seconds(const Str& text, const Str& what, double& seconds, Str& error);

extern const char* const usage_text;

} // namespace boardrun

#endif
