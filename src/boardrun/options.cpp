#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace boardrun {

const char* const usage_text =
    "usage: boardrun [options] [TEST... | --plan FILE]\n"
    "Runs boardtest's tests one after another (default: all, in table order),\n"
    "each with a time limit, judges them and reports.\n"
    "  --plan FILE            tests to run, one a line: NAME [SECONDS] [band=LOW-HIGH];\n"
    "                         '#' comments\n"
    "  --limit NAME=SECONDS   time limit of one test (repeatable)\n"
    "  --boardtest PATH       the boardtest to run (default: beside boardrun, else PATH)\n"
    "  --ask                  ask the operator's questions on the terminal (y/n)\n"
    "  --answer-limit SECONDS how long to wait for an answer (default 60)\n"
    "  --tap FILE             write TAP version 14 ('-': standard output)\n"
    "  --junit FILE           write JUnit XML ('-': standard output)\n"
    "  --log-dir DIR          keep each test's output as DIR/NAME.out and NAME.err\n"
    "  --board-id ID          the board's identity, for the reports\n"
    "  --list                 print the tests, how each is judged and its limit\n"
    "  -h, --help             this text\n"
    "Exit status: 0 nothing failed, 1 a test failed or erred, 2 usage or set-up error.\n";

bool parse_seconds(const Str& text, const Str& what, double& seconds, Str& error)
{
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0) {
        error = what + ": '" + text + "' is not a positive number of seconds";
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
        auto take = [&](Str& into) {
            if (has_value) {
                into = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = "option " + opt + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        auto no_value = [&]() {
            if (has_value)
                error = "option " + opt + " takes no value";
            return !has_value;
        };
        Str v;
        if (opt == "--plan") {
            if (!take(o.plan))
                return false;
        } else if (opt == "--limit") {
            if (!take(v))
                return false;
            size_t at = v.find('=');
            if (at == Str::npos || at == 0) {
                error = "--limit needs NAME=SECONDS, not '" + v + "'";
                return false;
            }
            Limit l;
            l.name = v.substr(0, at);
            if (!parse_seconds(v.substr(at + 1), "--limit " + l.name, l.seconds, error))
                return false;
            o.limits.push_back(l);
        } else if (opt == "--boardtest") {
            if (!take(o.boardtest))
                return false;
        } else if (opt == "--ask") {
            if (!no_value())
                return false;
            o.ask = true;
        } else if (opt == "--answer-limit") {
            if (!take(v) || !parse_seconds(v, "--answer-limit", o.answer_limit, error))
                return false;
        } else if (opt == "--tap") {
            if (!take(o.tap))
                return false;
        } else if (opt == "--junit") {
            if (!take(o.junit))
                return false;
        } else if (opt == "--log-dir") {
            if (!take(o.log_dir))
                return false;
        } else if (opt == "--board-id") {
            if (!take(o.board_id))
                return false;
        } else if (opt == "--list") {
            if (!no_value())
                return false;
            o.list = true;
        } else if (opt == "-h" || opt == "--help") {
            o.help = true;
        } else if (opt == "--version") {
            o.version = true;
        } else {
            error = "unknown option " + opt;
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

bool parse_plan(const Str& text, const Str& where, List<PlanItem>& items, Str& error)
{
    size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        Str line = text.substr(at, nl == Str::npos ? Str::npos : nl - at);
        at = nl == Str::npos ? text.size() : nl + 1;
        ++number;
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
            error = here + ": expected NAME [SECONDS], got '" + shown + "'";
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
