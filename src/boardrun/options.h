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
    Str operator_id;       // --operator ID: who tests the board (a badge)
    Str results;           // --results URL: where the run is recorded
    Str station;           // --station ID (default: the host's name)
    Str build;             // --build ID: the boardtest build, as the board archive names it
    List<Str> via;         // --via PREFIX, split into words: each test runs as PREFIX boardtest NAME
    bool overlap = false;  // --overlap: self-judging tests run beside the others
    bool stop_at_first_failure = false;  // the rest are not run once a test fails or errs
    bool list = false, help = false, version = false;
};

// What an option is to the parsers of the commands (OptionRow::key).
enum OptionKey {
    k_plan, k_limit, k_boardtest, k_ask, k_answer_limit, k_tap, k_junit, k_log_dir, k_board_id, k_results,
    k_station, k_via, k_overlap, k_list, k_help, k_version, k_listen, k_token, k_test, k_since, k_format, k_build,
    k_by, k_stop_at_first_failure, k_lang, k_until, k_operator, k_fixture
};

// One option of a command, as its table holds it: the parser walks the
// table, and the usage (--help) and the manual page's check read it.
struct OptionRow {
    const char* name;   // "--plan"
    const char* value;  // what it takes ("FILE"); null: nothing
    const char* help;   // its usage text; a line end starts an indented line
    int key;            // what the command's parser is handed
    const char* alias;  // "-h"; null: none
};

struct OptionTable {
    const char* command;   // "boardrun", "boardrun history", ...
    const char* synopsis;  // the usage line(s) after "usage: "
    const char* summary;   // what it does (before the options)
    const OptionRow* options;
    size_t count;
    const char* after;     // after the options (exit status, more commands)
};

extern const OptionTable boardrun_options, history_options, yield_options, serve_options, line_options;

// The command's usage, from its table.
Str usage_of(const OptionTable& t);

// The option of the table a word names (--name, --name=VALUE or its
// alias), or null.
const OptionRow* find_option(const OptionTable& t, const Str& word);

// Walks a command line by the table: each option to take(row, value,
// error), every other word (and every word after "--") to word(text,
// error).  A value is the rest after '=' or the next word, unless that
// word is itself an option ("--tap --junit r.xml" lacks the TAP file).
template <class Take, class Word>
bool walk_options(const OptionTable& t, int argc, const char* const* argv, Take take, Word word, Str& error)
{
    bool words_only = false;
    for (int i = 0; i < argc; ++i) {
        Str a = argv[i];
        if (words_only || a.empty() || a[0] != '-' || a == "-") {
            if (!word(a, error))
                return false;
            continue;
        }
        if (a == "--") {
            words_only = true;
            continue;
        }
        size_t eq = a.find('=');
        bool has_value = a.starts_with("--") && eq != Str::npos;
        Str opt = has_value ? a.substr(0, eq) : a;
        const OptionRow* row = find_option(t, opt);
        if (!row) {
            error = "unknown option " + printable(clipped(opt, 60));
            return false;
        }
        Str value;
        if (!row->value && has_value) {
            error = "option " + opt + " takes no value";
            return false;
        }
        if (row->value && has_value) {
            value = a.substr(eq + 1);
        } else if (row->value) {
            if (i + 1 >= argc || Str(argv[i + 1]).starts_with("--")) {
                error = "option " + opt + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (!take(*row, value, error))
            return false;
    }
    return true;
}

// `boardrun history ...` and `boardrun yield ...`: questions to the records.
struct Query {
    Str command;  // "history" or "yield"; empty: not a question
    Str results;
    Str board_id;
    bool by_board = false;
    Str test;
    Str since;    // YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (see time_bound)
    Str until;
    Str station;  // empty: every station
    Str operator_id;  // --operator: only this operator's runs; empty: everyone's
    Str format = "table";
    Str by;       // yield --by hour|day|station|label; empty: per test
    bool help = false, version = false;
};

// Whether the command line asks a question (its first word is "history"
// or "yield"); then parses it, false with `error` set when it is bad.
bool is_query(int argc, const char* const* argv);
bool parse_query(int argc, const char* const* argv, Query& q, Str& error);

// A bound of the records' questions as a person or a URL gives it: a day
// YYYY-MM-DD or an instant YYYY-MM-DDTHH:MM:SSZ (UTC), made into what the
// runs' start times (YYYY-MM-DDTHH:MM:SSZ) compare with as text.  Since
// a day: its first instant; until a day: the next day's (the day itself
// counted); until an instant: that instant, not counted.  False when it is
// neither.
bool time_bound(const Str& text, bool until, Str& bound);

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

// What a records URL (--results) names: a PostgreSQL server
// ("postgresql://..." or "postgres://..."), else an SQLite file
// ("sqlite:PATH" or a plain PATH; `path` empty when none is named).
struct RecordsUrl {
    bool server = false;
    Str path;
};
RecordsUrl records_url(const Str& url);

// Most seconds a limit may be: a day.
constexpr double max_seconds = 86400;

// Largest plan file read; a plan is a line a test.
constexpr size_t max_plan_size = 1 << 20;

// A positive decimal number of seconds ("30", "2.5"), at most max_seconds;
// false with `error` naming `what`.
bool parse_seconds(const Str& text, const Str& what, double& seconds, Str& error);

// --build ID: one printable line of at most max_build_id bytes.
constexpr size_t max_build_id = 200;
bool build_id(const Str& text, Str& build, Str& error);

// --operator ID: an operator's badge as scanned, bounded as a board id
// is at the station (1 to max_operator_id bytes, no control characters).
constexpr size_t max_operator_id = 64;
// Why `id` is no operator's id ("too-long", "bad-operator-id"), or null
// when it is one.
const char* operator_id_refusal(const Str& id);
bool operator_id(const Str& text, Str& id, Str& error);

} // namespace boardrun

#endif
