#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "dates.h"

namespace boardrun {

const char* const usage_text =
    "usage: boardrun [options] [TEST... | --plan FILE]\n"
    "Runs boardtest's tests one after another (default: all, in table order),\n"
    "each with a time limit, judges them and reports.\n"
    "  --plan FILE            tests to run, one a line: NAME [SECONDS] [band=LOW-HIGH];\n"
    "                         '#' comments (at most 1 MiB)\n"
    "  --limit NAME=SECONDS   time limit of one test (repeatable); seconds are decimal\n"
    "                         (30, 2.5), above 0 and at most 86400 (a day)\n"
    "  --boardtest PATH       the boardtest to run (default: beside boardrun, else PATH)\n"
    "  --ask                  ask the operator's questions on the terminal (y/n)\n"
    "  --answer-limit SECONDS how long to wait for an answer (default 60, at most 86400)\n"
    "  --tap FILE             write TAP version 13 ('-': standard output)\n"
    "  --junit FILE           write JUnit XML ('-': standard output)\n"
    "  --log-dir DIR          keep each test's output as DIR/NAME.out and NAME.err\n"
    "  --board-id ID          the board's identity, for the reports and records\n"
    "  --results URL          record the run: PATH or sqlite:PATH (SQLite),\n"
    "                         postgresql://... (PostgreSQL)\n"
    "  --station ID           the station's identity in the records (default: host name)\n"
    "  --via PREFIX           run each test as PREFIX boardtest NAME (e.g. 'ssh -tt root@board');\n"
    "                         PREFIX is split into words like a shell's, without a shell\n"
    "  --overlap              run self-judging tests (GPS) beside the others where allowed\n"
    "  --list                 print the tests, how each is judged and its limit\n"
    "  -h, --help             this text\n"
    "Exit status: 0 nothing failed, 1 a test failed or erred, 2 usage or set-up error.\n"
    "Questions to the records: boardrun history --help, boardrun yield --help.\n";

const char* const query_usage_text =
    "usage: boardrun history --results URL [--board-id ID] [--test NAME] [--since YYYY-MM-DD]\n"
    "                        [--format table|csv|json]\n"
    "       boardrun yield --results URL [--since YYYY-MM-DD] [--format table|csv|json]\n"
    "history: the recorded runs, newest first, with their verdicts.\n"
    "yield: per test, runs, passed, failed, errors and first-pass yield (boards that\n"
    "passed at their first run), and the failures by label, most seen first.\n";

bool parse_seconds(const Str& text, const Str& what, double& seconds, Str& error)
{
    // Decimal only: no exponent, hexadecimal, sign, blank or "inf" that
    // strtod would take.
    size_t i = 0, digits = 0, fraction = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i, ++digits;
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            ++fraction;
    bool decimal = digits > 0 && i == text.size() && (fraction > 0 || text.back() != '.');
    double v = decimal ? std::strtod(text.c_str(), nullptr) : 0;
    if (!decimal || v <= 0) {
        error = what + ": '" + printable(clipped(text, 60)) + "' is not a positive number of seconds";
        return false;
    }
    if (v > max_seconds) {
        error = what + ": '" + printable(clipped(text, 60)) + "' is more than " +
                format("%.0f", max_seconds) + " seconds (a day)";
        return false;
    }
    seconds = v;
    return true;
}

bool parse_args(int argc, const char* const* argv, Options& o, Str& error)
{
    bool names_only = false;
    for (int i = 0; i < argc; ++i) {
        Str a = argv[i];
        if (names_only || a.empty() || a[0] != '-' || a == "-") {
            o.tests.push_back(a);
            continue;
        }
        if (a == "--") {
            names_only = true;
            continue;
        }
        // --opt=VALUE or --opt VALUE
        Str opt = a, value;
        bool has_value = false;
        size_t eq = a.find('=');
        if (a.starts_with("--") && eq != Str::npos) {
            opt = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        // A value is the rest after '=' or the next word, unless that word
        // is itself an option ("--tap --junit r.xml" lacks the TAP file).
        auto take = [&](Str& into) {
            if (has_value) {
                into = value;
                return true;
            }
            if (i + 1 >= argc || Str(argv[i + 1]).starts_with("--")) {
                error = "option " + opt + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        // A file or directory: an empty name is no name.
        auto take_path = [&](Str& into) {
            if (!take(into))
                return false;
            if (into.empty())
                error = "option " + opt + " needs a file name, not ''";
            return !into.empty();
        };
        auto no_value = [&]() {
            if (has_value)
                error = "option " + opt + " takes no value";
            return !has_value;
        };
        Str v;
        if (opt == "--plan") {
            if (!take_path(o.plan))
                return false;
        } else if (opt == "--limit") {
            if (!take(v))
                return false;
            size_t at = v.find('=');
            if (at == Str::npos || at == 0) {
                error = "--limit needs NAME=SECONDS, not '" + printable(clipped(v, 60)) + "'";
                return false;
            }
            Limit l;
            l.name = v.substr(0, at);
            if (!parse_seconds(v.substr(at + 1), "--limit " + printable(clipped(l.name, 60)), l.seconds, error))
                return false;
            o.limits.push_back(l);
        } else if (opt == "--boardtest") {
            if (!take_path(o.boardtest))
                return false;
        } else if (opt == "--ask") {
            if (!no_value())
                return false;
            o.ask = true;
        } else if (opt == "--answer-limit") {
            if (!take(v) || !parse_seconds(v, "--answer-limit", o.answer_limit, error))
                return false;
        } else if (opt == "--tap") {
            if (!take_path(o.tap))
                return false;
        } else if (opt == "--junit") {
            if (!take_path(o.junit))
                return false;
        } else if (opt == "--log-dir") {
            if (!take_path(o.log_dir))
                return false;
        } else if (opt == "--board-id") {
            if (!take(o.board_id))
                return false;
        } else if (opt == "--results") {
            if (!take(o.results))
                return false;
        } else if (opt == "--station") {
            if (!take(o.station))
                return false;
        } else if (opt == "--via") {
            o.via.clear();
            if (!take(v) || !split_words(v, o.via, error))
                return false;
        } else if (opt == "--overlap") {
            if (!no_value())
                return false;
            o.overlap = true;
        } else if (opt == "--list") {
            if (!no_value())
                return false;
            o.list = true;
        } else if (opt == "-h" || opt == "--help") {
            o.help = true;
        } else if (opt == "--version") {
            o.version = true;
        } else {
            error = "unknown option " + printable(clipped(opt, 60));
            return false;
        }
    }
    if (!o.plan.empty() && !o.tests.empty()) {
        error = "give test names or --plan, not both";
        return false;
    }
    if (o.tap == "-" && o.junit == "-") {
        error = "only one report can go to standard output";
        return false;
    }
    return true;
}

bool split_words(const Str& text, List<Str>& words, Str& error)
{
    Str word;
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
            word += text[++i];
        } else if (c == '\'') {
            size_t end = text.find('\'', i + 1);
            if (end == Str::npos) {
                error = "--via: no closing ' in '" + printable(clipped(text, 200)) + "'";
                return false;
            }
            word += text.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= text.size()) {
                    error = "--via: no closing \" in '" + printable(clipped(text, 200)) + "'";
                    return false;
                }
                char d = text[i];
                if (d == '"')
                    break;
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
    if (in_word)
        words.push_back(word);
    if (words.empty()) {
        error = "--via: no command in '" + printable(clipped(text, 200)) + "'";
        return false;
    }
    return true;
}

bool is_query(int argc, const char* const* argv)
{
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
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
}

// "LOW-HIGH", LOW <= HIGH; LOW may itself be negative.
bool parse_band(const Str& text, PlanItem& item)
{
    size_t dash = text.find('-', 1);
    return dash != Str::npos && parse_long(text.substr(0, dash), item.band_low) &&
           parse_long(text.substr(dash + 1), item.band_high) && item.band_low <= item.band_high;
}

} // namespace

bool parse_query(int argc, const char* const* argv, Query& q, Str& error)
{
    q.command = argv[0];
    for (int i = 1; i < argc; ++i) {
        Str a = argv[i], opt = a, value;
        size_t eq = a.find('=');
        bool has_value = a.starts_with("--") && eq != Str::npos;
        if (has_value) {
            opt = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        if (opt == "-h" || opt == "--help") {
            q.help = true;
            continue;
        }
        Str* into = opt == "--results"                              ? &q.results
                    : opt == "--board-id" && q.command == "history" ? &q.board_id
                    : opt == "--test" && q.command == "history"     ? &q.test
                    : opt == "--since"                              ? &q.since
                    : opt == "--format"                             ? &q.format
                                                                    : nullptr;
        if (!into) {
            error = q.command + ": unknown option or word '" + a + "'";
            return false;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                error = "option " + opt + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        *into = value;
        q.by_board = q.by_board || opt == "--board-id";
    }
    if (q.help)
        return true;
    if (q.results.empty()) {
        error = q.command + " needs --results URL";
        return false;
    }
    if (!q.since.empty() && !parse_date(q.since.c_str(), q.since.size())) {
        error = "--since: '" + q.since + "' is not a date YYYY-MM-DD";
        return false;
    }
    if (q.format != "table" && q.format != "csv" && q.format != "json") {
        error = "--format: '" + q.format + "' is not table, csv or json";
        return false;
    }
    return true;
}

bool parse_plan(const Str& text, const Str& where, List<PlanItem>& items, Str& error)
{
    size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        Str line = text.substr(at, nl == Str::npos ? Str::npos : nl - at);
        at = nl == Str::npos ? text.size() : nl + 1;
        ++number;
        // A NUL would end the name for every C string after it
        // ("BATTERY\0junk" would run BATTERY).
        if (line.find('\0') != Str::npos) {
            error = where + format(":%d: a NUL byte in the line", number);
            return false;
        }
        size_t hash = line.find('#');
        if (hash != Str::npos)
            line.erase(hash);
        List<Str> words;
        size_t k = 0;
        while (k < line.size()) {
            while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r'))
                ++k;
            size_t b = k;
            while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '\r')
                ++k;
            if (k > b)
                words.push_back(line.substr(b, k - b));
        }
        if (words.empty())
            continue;
        Str here = where + format(":%d", number);
        PlanItem item;
        List<Str> rest;
        for (const Str& w : words) {
            if (!w.starts_with("band=") || rest.empty()) {
                rest.push_back(w);
                continue;
            }
            if (item.banded || !parse_band(w.substr(5), item)) {
                error = here + ": '" + w + "' is not a band of whole numbers LOW-HIGH" +
                        (item.banded ? " (one band a line)" : "");
                return false;
            }
            item.banded = true;
        }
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
        if (rest.size() == 2 && !parse_seconds(rest[1], here, item.limit, error))
            return false;
        items.push_back(item);
    }
    return true;
}

} // namespace boardrun
