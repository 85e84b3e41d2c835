#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace boardrun {

const char* const usage_text =
    "usage: boardrun [options] [TEST... | --plan FILE]\n"
    "Runs boardtest's tests one after another (default: all, in table order),\n"
    "each with a time limit, judges them and reports.\n"
    "  --plan FILE            tests to run, one a line: NAME [SECONDS]; '#' comments\n"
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

double parse_seconds(const std::string& text, const std::string& what)
{
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0)
        throw UsageError(what + ": '" + text + "' is not a positive number of seconds");
    return v;
}

Options parse_args(const std::vector<std::string>& args)
{
    Options o;
    bool names_only = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (names_only || a.empty() || a[0] != '-' || a == "-") {
            o.tests.push_back(a);
            continue;
        }
        if (a == "--") {
            names_only = true;
            continue;
        }
        // --opt=VALUE or --opt VALUE
        std::string opt = a, value;
        bool has_value = false;
        auto eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            opt = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        auto take = [&]() -> std::string {
            if (has_value)
                return value;
            if (i + 1 >= args.size())
                throw UsageError("option " + opt + " needs a value");
            return args[++i];
        };
        auto no_value = [&]() {
            if (has_value)
                throw UsageError("option " + opt + " takes no value");
        };
        if (opt == "--plan") {
            o.plan = take();
        } else if (opt == "--limit") {
            std::string v = take();
            auto at = v.find('=');
            if (at == std::string::npos || at == 0)
                throw UsageError("--limit needs NAME=SECONDS, not '" + v + "'");
            o.limits[v.substr(0, at)] = parse_seconds(v.substr(at + 1), "--limit " + v.substr(0, at));
        } else if (opt == "--boardtest") {
            o.boardtest = take();
        } else if (opt == "--ask") {
            no_value();
            o.ask = true;
        } else if (opt == "--answer-limit") {
            o.answer_limit = parse_seconds(take(), "--answer-limit");
        } else if (opt == "--tap") {
            o.tap = take();
        } else if (opt == "--junit") {
            o.junit = take();
        } else if (opt == "--log-dir") {
            o.log_dir = take();
        } else if (opt == "--board-id") {
            o.board_id = take();
        } else if (opt == "--list") {
            no_value();
            o.list = true;
        } else if (opt == "-h" || opt == "--help") {
            o.help = true;
        } else if (opt == "--version") {
            o.version = true;
        } else {
            throw UsageError("unknown option " + opt);
        }
    }
    if (!o.plan.empty() && !o.tests.empty())
        throw UsageError("give test names or --plan, not both");
    if (o.tap == "-" && o.junit == "-")
        throw UsageError("only one report can go to standard output");
    return o;
}

std::vector<PlanItem> parse_plan(const std::string& text, const std::string& where)
{
    std::vector<PlanItem> items;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        auto hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        if (w.empty())
            continue;
        std::string at = where + ":" + std::to_string(number);
        if (w.size() > 2)
            throw UsageError(at + ": expected NAME [SECONDS], got '" + line + "'");
        PlanItem item;
        item.name = w[0];
        item.line = number;
        if (w.size() == 2)
            item.limit = parse_seconds(w[1], at);
        items.push_back(item);
    }
    return items;
}

} // namespace boardrun
