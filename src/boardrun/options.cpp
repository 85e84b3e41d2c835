/*
 * Keeps the options of boardrun's commands in tables of rows, and turns command lines and plan
 * text into checked settings. The same rows feed usage_of, which prints them as help, and
 * walk_options, which gives parse_args and parse_query the rows to act on through a callback that
 * switches on the row's key. Values are checked as they are taken; options that exclude each other
 * are checked after the walk, when the whole command line is known. The parsers return false with
 * a sentence in error, and may have filled part of their output by then, so a caller must drop
 * that output.
 */
#include "options.h"

#include "seconds.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "dates.h"

namespace boardrun {

namespace {

// The options every command has.
#define HELP_VERSION                                                             \
    {"--help", nullptr, "this text", k_help, "-h"}, {"--version", nullptr, "boardrun's version", k_version, nullptr}

// Each row holds the name, the value's placeholder (nullptr for a flag), the help text, the key
// and an alias or nullptr. usage_of prints the rows in this order, and a '\n' in a help text
// starts a new indented line there. A row added here also needs a case for its key in parse_args.
const OptionRow run_rows[] = {
    {"--plan", "FILE", "tests to run, one a line: NAME [SECONDS] [band=LOW-HIGH];\n'#' comments (at most 1 MiB)",
     k_plan, nullptr},
    {"--limit", "NAME=SECONDS",
     "time limit of one test (repeatable); seconds are decimal\n(30, 2.5), above 0 and at most 86400 (a day)", k_limit,
     nullptr},
    {"--boardtest", "PATH", "the boardtest to run (default: beside boardrun, else PATH)", k_boardtest, nullptr},
    {"--ask", nullptr, "ask the operator's questions on the terminal (y/n)", k_ask, nullptr},
    {"--answer-limit", "SECONDS", "how long to wait for an answer (default 60, at most 86400)", k_answer_limit,
     nullptr},
    {"--tap", "FILE", "write TAP version 13 ('-': standard output)", k_tap, nullptr},
    {"--junit", "FILE", "write JUnit XML ('-': standard output)", k_junit, nullptr},
    {"--log-dir", "DIR", "keep each test's output as DIR/NAME.out and NAME.err", k_log_dir, nullptr},
    {"--board-id", "ID", "the board's identity, for the reports and records; with\n--fixture, SLOT=ID, once for each slot",
     k_board_id, nullptr},
    {"--fixture", "FILE",
     "test the boards of a fixture at once, a slot a line in FILE:\nits name and how to reach its board (a --via "
     "prefix);\neach slot's reports and logs get its name, one operator",
     k_fixture, nullptr},
    {"--results", "URL", "record the run: PATH or sqlite:PATH (SQLite),\npostgresql://... (PostgreSQL)", k_results,
     nullptr},
    {"--station", "ID", "the station's identity in the records (default: host name)", k_station, nullptr},
    {"--via", "PREFIX",
     "run each test as PREFIX boardtest NAME (e.g. 'ssh -tt root@board');\nPREFIX is split into words like a "
     "shell's, without a shell",
     k_via, nullptr},
    {"--overlap", nullptr, "run self-judging tests (GPS) beside the others where allowed", k_overlap, nullptr},
    {"--build", "ID", "the boardtest build the records name (default: the SHA-256\nof the boardtest file; through --via: unknown)", k_build, nullptr},
    {"--stop-at-first-failure", nullptr, "once a test fails or errs, run no more (the rest: not run)",
     k_stop_at_first_failure, nullptr},
    {"--operator", "ID", "who tests the board (a badge), for the records", k_operator, nullptr},
    {"--list", nullptr, "print the tests, how each is judged and its limit", k_list, nullptr},
    HELP_VERSION,
};

// The keys are shared with run_rows, but the meaning is the command's own: --board-id names the
// board under test there and filters the records here.
const OptionRow history_rows[] = {
    {"--results", "URL", "the records: PATH or sqlite:PATH, postgresql://...", k_results, nullptr},
    {"--board-id", "ID", "only this board's runs", k_board_id, nullptr},
    {"--test", "NAME", "only the runs of this test, and only its results", k_test, nullptr},
    {"--since", "YYYY-MM-DD", "only runs started on this day (UTC) or later\n(or at YYYY-MM-DDTHH:MM:SSZ or later)",
     k_since, nullptr},
    {"--until", "YYYY-MM-DD", "only runs started on this day (UTC) or earlier\n(or before YYYY-MM-DDTHH:MM:SSZ)",
     k_until, nullptr},
    {"--station", "ID", "only this station's runs", k_station, nullptr},
    {"--operator", "ID", "only the runs this operator tested", k_operator, nullptr},
    {"--format", "FORMAT", "table (default), csv or json", k_format, nullptr},
    HELP_VERSION,
};

// There is no --board-id and no --test here, since a yield is counted over many boards and tests;
// --by is the option that history lacks.
const OptionRow yield_rows[] = {
    {"--results", "URL", "the records: PATH or sqlite:PATH, postgresql://...", k_results, nullptr},
    {"--since", "YYYY-MM-DD", "only runs started on this day (UTC) or later\n(or at YYYY-MM-DDTHH:MM:SSZ or later)",
     k_since, nullptr},
    {"--until", "YYYY-MM-DD", "only runs started on this day (UTC) or earlier\n(or before YYYY-MM-DDTHH:MM:SSZ)",
     k_until, nullptr},
    {"--station", "ID", "only this station's runs (its boards' first runs there)", k_station, nullptr},
    {"--operator", "ID", "only the runs this operator tested", k_operator, nullptr},
    {"--format", "FORMAT", "table (default), csv or json", k_format, nullptr},
    {"--by", "WHAT", "whole runs by hour, day (UTC) or station, or failures\nby label (the line's charts)", k_by,
     nullptr},
    HELP_VERSION,
};

// k_listen and k_token have no case in parse_args or parse_query, so this table cannot be walked
// with either of their callbacks.
const OptionRow line_rows[] = {
    {"--results", "URL", "the line's records: PATH or sqlite:PATH, postgresql://...", k_results, nullptr},
    {"--listen", "ADDR:PORT", "where to listen (default 127.0.0.1:8080); an address\nother than loopback needs --token",
     k_listen, nullptr},
    {"--token", "T", "a token for the page and the API (open /?token=T)", k_token, nullptr},
    HELP_VERSION,
};

// Several rows repeat options of run_rows with shorter help; a change to what such an option
// accepts has to be made in both texts.
const OptionRow serve_rows[] = {
    {"--results", "URL", "where the station's runs are kept (as boardrun's --results)", k_results, nullptr},
    {"--listen", "ADDR:PORT", "where to listen (default 127.0.0.1:8080); an address\nother than loopback needs --token",
     k_listen, nullptr},
    {"--plan", "FILE", "the tests of each board, as boardrun's --plan", k_plan, nullptr},
    {"--via", "PREFIX", "run each test as PREFIX boardtest NAME (ssh, boardsim)", k_via, nullptr},
    {"--fixture", "FILE", "several boards at once, a slot a line: NAME [PREFIX]\n(each slot's --via); not with --via", k_fixture,
     nullptr},
    {"--station", "ID", "this station's name (default: the host name)", k_station, nullptr},
    {"--token", "T", "a token for the API and the page (open /?token=T)", k_token, nullptr},
    {"--boardtest", "PATH", "the boardtest to run, as boardrun's --boardtest", k_boardtest, nullptr},
    {"--answer-limit", "SECONDS", "how long to wait for an answer (default 60)", k_answer_limit, nullptr},
    {"--log-dir", "DIR", "keep each test's output of each run in DIR/RUN/NAME.out, .err", k_log_dir, nullptr},
    {"--overlap", nullptr, "run self-judging tests beside the others, as boardrun does", k_overlap, nullptr},
    {"--build", "ID", "the boardtest build the records name, as boardrun's --build", k_build, nullptr},
    {"--stop-at-first-failure", nullptr, "once a test fails or errs, run no more, as boardrun does",
     k_stop_at_first_failure, nullptr},
    {"--lang", "LANG", "the page's language: en or zh-CN (default: the browser's)", k_lang, nullptr},
    {"--operator", "ID", "the operator signed on at start (else the page asks\nfor a badge)", k_operator, nullptr},
    HELP_VERSION,
};

#undef HELP_VERSION

template <size_t N>
constexpr size_t count_of(const OptionRow (&)[N])
{
    // N is deduced from the array itself, so the count in a table follows its rows when one is
    // added. A plain pointer does not compile here, which rules out a wrong count.
    return N;
}

} // namespace

const OptionTable boardrun_options = {
    "boardrun", "boardrun [options] [TEST... | --plan FILE]",
    "Runs boardtest's tests one after another (default: all, in table order),\n"
    "each with a time limit, judges them and reports.\n",
    run_rows, count_of(run_rows),
    "Exit status: 0 nothing failed, 1 a test failed or erred, 2 usage or set-up error.\n"
    "Commands: boardrun serve (the station's page), boardrun history and\n"
    "boardrun yield (questions to the records); each takes --help.\n"
    "boardrun line serves the line's page (its stations, yield and traces).\n"};

// The synopsis is written by hand beside the rows, so a new row needs a change in both. Its
// further lines are indented by 24 columns: 7 for the "usage: " that usage_of puts in front and 17
// for "boardrun history ".
const OptionTable history_options = {
    "boardrun history",
    "boardrun history --results URL [--board-id ID] [--test NAME] [--since YYYY-MM-DD]\n"
    "                        [--until YYYY-MM-DD] [--station ID] [--operator ID]\n"
    "                        [--format table|csv|json]",
    "The recorded runs, newest first, with their verdicts.\n", history_rows, count_of(history_rows),
    "Exit status: 0 answered, 2 usage error or records that cannot be read.\n"};

const OptionTable yield_options = {
    "boardrun yield",
    "boardrun yield --results URL [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--station ID]\n"
    "                      [--operator ID] [--format table|csv|json] [--by hour|day|station|label]",
    "Per test, runs, passed, failed, errors and first-pass yield (boards that\n"
    "passed at their first run), and the failures by label, most seen first.\n",
    yield_rows, count_of(yield_rows), "Exit status: 0 answered, 2 usage error or records that cannot be read.\n"};

const OptionTable serve_options = {
    "boardrun serve",
    "boardrun serve --results URL [--listen ADDR:PORT] [--plan FILE] [--via PREFIX | --fixture FILE]\n"
    "                      [--station ID] [--token T] [--boardtest PATH] [--answer-limit SECONDS]\n"
    "                      [--log-dir DIR] [--overlap] [--build ID] [--stop-at-first-failure]\n"
    "                      [--lang en|zh-CN]",
    "Serves the station's page and its JSON API: scan a board id, watch its tests,\n"
    "answer their questions, see PASS or FAIL, look back at the station's boards.\n",
    serve_rows, count_of(serve_rows), "Exit status: 0 stopped by a signal, 2 usage or set-up error.\n"};

const OptionTable line_options = {
    "boardrun line", "boardrun line --results URL [--listen ADDR:PORT] [--token T]",
    "Serves the line's page and its JSON API: every station's board and test now,\n"
    "the yield by hour, day and station, failures by label, any board's trace.\n",
    line_rows, count_of(line_rows), "Exit status: 0 stopped by a signal, 2 usage or set-up error.\n"};

Str usage_of(const OptionTable& t)
{
    // The synopsis, summary and closing text are added as they stand, so each has to bring its own
    // line ends, except the synopsis, which gets one here.
    Str u = Str("usage: ") + t.synopsis + "\n" + t.summary;
    for (size_t i = 0; i < t.count; ++i) {
        const OptionRow& o = t.options[i];
        Str head = Str("  ") + (o.alias ? Str(o.alias) + ", " : Str()) + o.name + (o.value ? Str(" ") + o.value : Str());
        // Help texts start at column 25. "  --plan FILE" has 13 characters and gets 12 blanks, "
        // --answer-limit SECONDS" has 24 and gets one; "  --stop-at-first-failure" has 25, which
        // leaves no room for a blank, so its help goes to the next line.
        head += head.size() < 25 ? Str(25 - head.size(), ' ') : Str("\n") + Str(25, ' ');
        Str help = o.help;
        // Indents the further lines of a help text to the same column. The step of 26 passes the
        // '\n' and the 25 blanks just put in, so it must change together with that width.
        for (size_t at = 0; (at = help.find('\n', at)) != Str::npos; at += 26)
            help = help.substr(0, at + 1) + Str(25, ' ') + help.substr(at + 1);
        u += head + help + "\n";
    }
    return u + t.after;
}

const OptionRow* find_option(const OptionTable& t, const Str& word)
{
    // Matches whole words only, so an abbreviated option is not found. The alias can be nullptr
    // and is tested before it is compared. The result points into the table's own rows and is not
    // the caller's to free.
    for (size_t i = 0; i < t.count; ++i)
        if (word == t.options[i].name || (t.options[i].alias && word == t.options[i].alias))
            return &t.options[i];
    return nullptr;
}

RecordsUrl records_url(const Str& url)
{
    RecordsUrl r;
    // A PostgreSQL URL only sets server and leaves path alone. Other text is a file path:
    // "sqlite:runs.db" loses its 7-character prefix and gives "runs.db", the same as "runs.db" by
    // itself.
    r.server = url.starts_with("postgresql://") || url.starts_with("postgres://");
    if (!r.server)
        r.path = url.starts_with("sqlite:") ? url.substr(7) : url;
    return r;
}

bool parse_seconds(const Str& text, const Str& what, double& seconds, Str& error)
{
    // The caller's what opens the message, so one check serves options and plan lines alike: it
    // may be "--answer-limit" or a file and line number. Text quoted in a message is clipped and
    // made printable first, because it can hold anything.
    switch (parse_decimal_seconds(text.c_str(), text.size(), max_seconds, seconds)) {
    case SecondsText::ok:
        return true;
    case SecondsText::not_positive:
        error = what + ": '" + printable(clipped(text, 60)) + "' is not a positive number of seconds";
        return false;
    case SecondsText::above_max:
        break;
    }
    // Only above_max gets here. The number comes from max_seconds but the words "a day" are fixed,
    // so changing that limit means changing the text too.
    error = what + ": '" + printable(clipped(text, 60)) + "' is more than " + format("%.0f", max_seconds) +
            " seconds (a day)";
    return false;
}

bool build_id(const Str& text, Str& build, Str& error)
{
    // One printable line: it is shown in tables and kept in the records.
    bool plain = !text.empty() && text.size() <= max_build_id;
    // The loop ends at the first byte refused, as plain is also its condition. The cast matters:
    // where char is signed, the bytes of UTF-8 letters are negative and would fail the comparison
    // with 0x20. 0x7f is the DEL control character.
    for (size_t i = 0; plain && i < text.size(); ++i)
        plain = static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != 0x7f;
    if (!plain) {
        error = "--build: '" + printable(clipped(text, 60)) + "' is not one printable line of at most " +
                format("%zu", max_build_id) + " bytes";
        return false;
    }
    // Set only once the text has passed, so a refused value leaves the caller's build as it was.
    build = text;
    return true;
}

const char* operator_id_refusal(const Str& id)
{
    // Returns nullptr for an id that may be used, else a fixed word for the reason; the caller
    // must not free it. Length is tested before content, so an id that is too long and also holds
    // a control character is "too-long".
    if (id.empty())
        return "bad-operator-id";
    // Longer than the records keep: refused, nothing recorded.
    if (id.size() > max_operator_id)
        return "too-long";
    for (size_t i = 0; i < id.size(); ++i)
        if (static_cast<unsigned char>(id[i]) < 0x20 || id[i] == 0x7f)
            return "bad-operator-id";
    return nullptr;
}

bool operator_id(const Str& text, Str& id, Str& error)
{
    // Shares the rule with operator_id_refusal and replaces its short reason by one sentence that
    // covers all of them.
    if (operator_id_refusal(text)) {
        error = "--operator: '" + printable(clipped(text, 60)) + "' is not an operator id: 1 to " +
                format("%zu", max_operator_id) + " characters, no control characters";
        return false;
    }
    id = text;
    return true;
}

bool parse_args(int argc, const char* const* argv, Options& o, Str& error)
{
    // A file or directory: an empty name is no name.
    auto path = [&](const OptionRow& row, const Str& value, Str& into) {
        // The checks after the walk read an empty o.plan or o.fixture as "option not given".
        // Letting '' through would make a given option look absent.
        if (value.empty()) {
            error = Str("option ") + row.name + " needs a file name, not ''";
            return false;
        }
        into = value;
        return true;
    };
    // Messages go to the captured error, so the callback's own Str parameter stays unnamed.
    // Options that are plain text are stored as given, and a repeated one keeps its last value.
    auto take = [&](const OptionRow& row, const Str& v, Str&) {
        switch (row.key) {
        case k_plan: return path(row, v, o.plan);
        case k_limit: {
            // Splits at the first '=': "GPS=2.5" gives the name "GPS" and the text "2.5". "=5" has
            // its '=' at 0, thus no name, and is refused.
            size_t at = v.find('=');
            if (at == Str::npos || at == 0) {
                error = "--limit needs NAME=SECONDS, not '" + printable(clipped(v, 60)) + "'";
                return false;
            }
            Limit l;
            l.name = v.substr(0, at);
            if (!parse_seconds(v.substr(at + 1), "--limit " + printable(clipped(l.name, 60)), l.seconds, error))
                return false;
            // Limits are kept in the order given, and two for the same name stay two entries.
            o.limits.push_back(l);
            return true;
        }
        case k_boardtest: return path(row, v, o.boardtest);
        case k_ask: o.ask = true; return true;
        case k_answer_limit: return parse_seconds(v, "--answer-limit", o.answer_limit, error);
        case k_tap: return path(row, v, o.tap);
        case k_junit: return path(row, v, o.junit);
        case k_log_dir: return path(row, v, o.log_dir);
        // board_id holds the last value given and board_ids all of them; the --fixture check below
        // needs the full list, one SLOT=ID for each slot.
        case k_board_id: o.board_id = v; o.board_ids.push_back(v); return true;
        case k_fixture: return path(row, v, o.fixture);
        case k_results: o.results = v; return true;
        case k_station: o.station = v; return true;
        case k_build: return build_id(v, o.build, error);
        case k_operator: return operator_id(v, o.operator_id, error);
        // split_words appends, so without the clear a second --via would add its words to the
        // first one's instead of replacing them.
        case k_via: o.via.clear(); return split_words(v, o.via, error);
        case k_overlap: o.overlap = true; return true;
        case k_stop_at_first_failure: o.stop_at_first_failure = true; return true;
        case k_list: o.list = true; return true;
        case k_help: o.help = true; return true;
        case k_version: o.version = true; return true;
        }
        // Reached when a row's key has no case above, which stops the walk instead of ignoring the
        // option.
        return false;
    };
    auto word = [&](const Str& w, Str&) {
        o.tests.push_back(w);
        return true;
    };
    if (!walk_options(boardrun_options, argc, argv, take, word, error))
        return false;
    // Both say which tests to run, and no rule here would tell how to combine them. Neither given
    // is fine: the summary promises all tests then.
    if (!o.plan.empty() && !o.tests.empty()) {
        error = "give test names or --plan, not both";
        return false;
    }
    if (o.tap == "-" && o.junit == "-") {
        error = "only one report can go to standard output";
        return false;
    }
    if (!o.fixture.empty()) {
        // Each slot writes reports of its own: one stream would mix them.
        if (!o.via.empty()) {
            error = "give --fixture or --via, not both: the fixture says how to reach each board";
            return false;
        }
        // The loop goes over pointers so that comparing r with &o.tap tells which option to name
        // in the message.
        for (const Str* r : {&o.tap, &o.junit})
            if (*r == "-") {
                error = Str(r == &o.tap ? "--tap" : "--junit") +
                        " -: with --fixture each slot writes a report of its own; name a file";
                return false;
            }
        // Only the form is checked, as the fixture's file is not read here: "A=17" passes, while
        // "17" and "=17" name no slot and are refused.
        for (const Str& b : o.board_ids)
            if (b.find('=') == Str::npos || b.find('=') == 0) {
                error = "--board-id " + printable(clipped(b, 60)) + ": with --fixture, give SLOT=ID";
                return false;
            }
    }
    return true;
}

// Splits as a shell does, with quotes and backslashes but without expanding anything: $ and * stay
// as they are. Pieces that touch form one word, so a'b c'd gives "ab cd". Words are appended to
// the list.
bool split_words(const Str& text, List<Str>& words, Str& error)
{
    Str word;
    // Tells an empty word from no word: '' sets it and yields an empty argument, while a run of
    // blanks yields nothing.
    bool in_word = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        if (c == '\\' && (i + 1 == text.size() || text[i + 1] == '\n')) {
            ++i;  // a line continued: no character, and no word begun
            continue;
        }
        in_word = true;
        if (c == '\\') {
            // The next character is taken as it is, blank or quote included. It exists, because a
            // backslash at the end of the text was handled above.
            word += text[++i];
        } else if (c == '\'') {
            // Nothing is special between single quotes, not even a backslash, so the next ' ends
            // the part. i is left on it and the loop's own step moves past.
            size_t end = text.find('\'', i + 1);
            if (end == Str::npos) {
                error = "--via: no closing ' in '" + printable(clipped(text, 200)) + "'";
                return false;
            }
            word += text.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            // The loop has no condition of its own: running out of text is an error and has to be
            // told from reaching the closing quote.
            for (++i;; ++i) {
                if (i >= text.size()) {
                    error = "--via: no closing \" in '" + printable(clipped(text, 200)) + "'";
                    return false;
                }
                char d = text[i];
                if (d == '"')
                    break;
                // Between double quotes a backslash acts only before these five characters;
                // elsewhere it stays in the word, so "a\b" keeps all three characters. Before a
                // line end both are dropped, which continues the line.
                if (d == '\\' && i + 1 < text.size() &&
                    (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`' ||
                     text[i + 1] == '\n')) {
                    if (text[++i] != '\n')
                        word += text[i];
                    continue;
                }
                word += d;
            }
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to end it.
    if (in_word)
        words.push_back(word);
    // Looks at the whole list, so it finds a missing command only if the caller passed an empty
    // list, as parse_args does.
    if (words.empty()) {
        error = "--via: no command in '" + printable(clipped(text, 200)) + "'";
        return false;
    }
    return true;
}

bool is_query(int argc, const char* const* argv)
{
    // argv starts at the command word here, not at the program's name. With no words there is
    // nothing to read, and the answer is false.
    if (argc < 1)
        return false;
    Str a = argv[0];
    return a == "history" || a == "yield";
}

namespace {

// A whole number, optional '-' and digits, all of the text.
bool parse_long(const Str& text, long& value)
{
    if (text.empty())
        return false;
    // strtol sets errno when a number is out of range but does not clear it on success, so an
    // older error would otherwise look like this one's.
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    // The end must be the end of the text, which refuses "12x" and a lone "-". The first character
    // is checked because strtol itself would accept " 5" and "+5". value is written even when the
    // answer is false.
    return *end == '\0' && errno == 0 && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
}

// "LOW-HIGH", LOW <= HIGH; LOW may itself be negative.
bool parse_band(const Str& text, PlanItem& item)
{
    // The search starts at 1 so that a minus sign in front is not taken for the separator. In
    // "-20--5" it finds the '-' at 3, which gives "-20" and "-5". LOW and HIGH may be equal.
    size_t dash = text.find('-', 1);
    return dash != Str::npos && parse_long(text.substr(0, dash), item.band_low) &&
           parse_long(text.substr(dash + 1), item.band_high) && item.band_low <= item.band_high;
}

} // namespace

bool parse_query(int argc, const char* const* argv, Query& q, Str& error)
{
    q.command = argv[0];
    // Every command but "history" gets yield's table, so is_query must have accepted the words
    // first; that also ensures argv[0] exists. The switch below serves both tables.
    const OptionTable& t = q.command == "history" ? history_options : yield_options;
    auto take = [&](const OptionRow& row, const Str& v, Str&) {
        switch (row.key) {
        case k_results: q.results = v; break;
        // by_board records that the option was given, which an empty board_id could not tell.
        case k_board_id: q.board_id = v; q.by_board = true; break;
        case k_test: q.test = v; break;
        case k_since: q.since = v; break;
        case k_until: q.until = v; break;
        case k_station: q.station = v; break;
        case k_operator: q.operator_id = v; break;
        case k_format: q.format = v; break;
        case k_by: q.by = v; break;
        case k_help: q.help = true; break;
        case k_version: q.version = true; break;
        }
        return true;
    };
    // Neither command takes bare words, so the first one ends the walk.
    auto word = [&](const Str& w, Str& e) {
        e = q.command + ": unknown option or word '" + printable(clipped(w, 60)) + "'";
        return false;
    };
    if (!walk_options(t, argc - 1, argv + 1, take, word, error)) {
        // Gives unknown options the same sentence as unknown words. 15 is the length of "unknown
        // option ", so this depends on how walk_options words its message; other messages pass
        // unchanged.
        if (error.starts_with("unknown option "))
            error = q.command + ": unknown option or word '" + error.substr(15) + "'";
        return false;
    }
    // Comes before the other checks so that --help works without --results.
    if (q.help || q.version)
        return true;
    if (q.results.empty()) {
        error = q.command + " needs --results URL";
        return false;
    }
    // time_bound is called only for its verdict: bound is thrown away and q keeps the text as
    // typed. Passing false for both is enough, since until changes the bound but not what is
    // accepted.
    Str bound;
    for (auto [name, value] : {std::pair<const char*, const Str*>{"--since", &q.since}, {"--until", &q.until}})
        if (!value->empty() && !time_bound(*value, false, bound)) {
            error = Str(name) + ": '" + printable(clipped(*value, 60)) +
                    "' is not a date YYYY-MM-DD (or an instant YYYY-MM-DDTHH:MM:SSZ)";
            return false;
        }
    // An empty format is refused too, so Query has to start out with a valid one.
    if (q.format != "table" && q.format != "csv" && q.format != "json") {
        error = "--format: '" + printable(clipped(q.format, 60)) + "' is not table, csv or json";
        return false;
    }
    if (!q.by.empty() && q.by != "hour" && q.by != "day" && q.by != "station" && q.by != "label") {
        error = "--by: '" + printable(clipped(q.by, 60)) + "' is not hour, day, station or label";
        return false;
    }
    // The line's charts count every operator's runs.
    if (!q.by.empty() && !q.operator_id.empty()) {
        error = "--operator: not with --by (the line's charts count every operator's runs)";
        return false;
    }
    return true;
}

bool time_bound(const Str& text, bool until, Str& bound)
{
    Date d;
    // At most the first 10 characters are the date; a shorter text is passed with its real length
    // so that nothing past its end counts.
    if (!parse_date(text.c_str(), text.size() < 10 ? text.size() : 10, &d))
        return false;
    if (text.size() == 10) {
        // As a lower bound the day works unchanged: "2024-03-05" is a prefix of
        // "2024-03-05T00:00:00Z" and so sorts before every time of that day.
        if (!until) {
            bound = text;
            return true;
        }
        // The next day: start times of the day itself sort before it.
        static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Every fourth year, but of the full centuries only those divisible by 400: 2000 is a leap
        // year, 1900 is not.
        bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
        // 2024-02-28 becomes day 29, which is within 28 + 1, and stays in February; 2023-02-28
        // becomes 2023-03-01. 2024-12-31 overflows both day and month and gives 2025-01-01. After
        // 9999 the year would have five digits and "10000" would sort before "9999", hence the
        // fixed text below.
        if (++d.day > days[d.month - 1] + (d.month == 2 && leap)) {
            d.day = 1;
            if (++d.month > 12) {
                d.month = 1;
                ++d.year;
            }
        }
        // (After the last day there is none: a time past every time of it.)
        bound = d.year > 9999 ? Str("9999-12-31T99:99:99Z") : format("%04d-%02d-%02d", d.year, d.month, d.day);
        return true;
    }
    // YYYY-MM-DDTHH:MM:SSZ, as the records write start times.
    auto two = [&](size_t at, int max) {
        // True for two digits at this place with a value from 0 to max. The length is tested
        // first, so no character past the end is read.
        return at + 2 <= text.size() && text[at] >= '0' && text[at] <= '9' && text[at + 1] >= '0' &&
               text[at + 1] <= '9' && (text[at] - '0') * 10 + (text[at + 1] - '0') <= max;
    };
    // The length comes first because the places after it, up to 19, are read without a test of
    // their own. Hour 24 and second 60 are refused.
    if (text.size() != 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z' ||
        !two(11, 23) || !two(14, 59) || !two(17, 59))
        return false;
    // An instant is the same bound either way: runs at it or later for since, runs before it for
    // until.
    bound = text;
    return true;
}

// Items are appended in file order as lines are accepted, so a failure leaves those of earlier
// lines in the list. where opens each message, followed by the line number.
bool parse_plan(const Str& text, const Str& where, List<PlanItem>& items, Str& error)
{
    size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        Str line = text.substr(at, nl == Str::npos ? Str::npos : nl - at);
        // Moves on before the line is looked at, so that skipping a line cannot stall the loop. A
        // last line without '\n' is read like the others, and blank lines are counted too, which
        // keeps the numbers those of the file.
        at = nl == Str::npos ? text.size() : nl + 1;
        ++number;
        // A NUL would end the name for every C string after it
        // ("BATTERY\0junk" would run BATTERY).
        if (line.find('\0') != Str::npos) {
            error = where + format(":%d: a NUL byte in the line", number);
            return false;
        }
        // A '#' cuts the line even inside a word: "GPS#old" leaves "GPS". The NUL test came
        // earlier, so a NUL in a comment is refused as well.
        size_t hash = line.find('#');
        if (hash != Str::npos)
            line.erase(hash);
        List<Str> words;
        size_t k = 0;
        while (k < line.size()) {
            // '\r' counts as a blank, so a file with CRLF line ends reads the same.
            while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r'))
                ++k;
            size_t b = k;
            while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '\r')
                ++k;
            // Blanks at the end of the line leave b and k equal and make no word.
            if (k > b)
                words.push_back(line.substr(b, k - b));
        }
        if (words.empty())
            continue;
        Str here = where + format(":%d", number);
        PlanItem item;
        List<Str> rest;
        for (const Str& w : words) {
            // The first word is the name whatever it looks like, even "band=1-2". After it the
            // band may stand before or after the seconds: "VOLT band=10-20 5" and "VOLT 5
            // band=10-20" mean the same.
            if (!w.starts_with("band=") || rest.empty()) {
                rest.push_back(w);
                continue;
            }
            // banded is tested first, so a second band is refused unread, and the same flag then
            // adds the reason to the message. 5 is the length of "band=".
            if (item.banded || !parse_band(w.substr(5), item)) {
                error = here + ": '" + w + "' is not a band of whole numbers LOW-HIGH" +
                        (item.banded ? " (one band a line)" : "");
                return false;
            }
            item.banded = true;
        }
        // The band has been taken out by now and does not count towards the two words. rest holds
        // at least the name, because the first word goes there unconditionally.
        if (rest.size() > 2) {
            // The line as written, without its comment and outer blanks.
            Str shown = words[0];
            for (size_t w = 1; w < words.size(); ++w)
                shown += " " + words[w];
            error = here + ": expected NAME [SECONDS], got '" + printable(clipped(shown, 60)) + "'";
            return false;
        }
        item.name = rest[0];
        item.line = number;
        // Without seconds, limit keeps the value PlanItem starts with. here serves as the what of
        // parse_seconds, so a bad value reads like "plan.txt:3: 'x' is not a positive number of
        // seconds".
        if (rest.size() == 2 && !parse_seconds(rest[1], here, item.limit, error))
            return false;
        // A test named on two lines gives two items, each with its own limit, band and line.
        items.push_back(item);
    }
    return true;
}

} // namespace boardrun
