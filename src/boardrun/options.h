// boardrun's command line and plan files.
#ifndef BOARDRUN_OPTIONS_H
#define BOARDRUN_OPTIONS_H

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace boardrun {

// A bad command line or plan: boardrun prints the message on one line and
// exits with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PlanItem {
    std::string name;
    double limit = 0;  // seconds; 0: the test's default
    int line = 0;      // where it stands in its plan file (0: command line)
};

struct Options {
    std::vector<std::string> tests;        // names given on the command line
    std::string plan;                      // --plan FILE
    std::map<std::string, double> limits;  // --limit NAME=SECONDS
    std::string boardtest;                 // --boardtest PATH
    bool ask = false;
    double answer_limit = 60;              // --answer-limit SECONDS
    std::string tap, junit, log_dir, board_id;
    bool list = false, help = false, version = false;
};

Options parse_args(const std::vector<std::string>& args);

// A plan: one test name a line, optionally followed by its limit in
// seconds; '#' starts a comment; blank lines are skipped.  `where` names
// the file in messages.  Unknown names are not checked here.
std::vector<PlanItem> parse_plan(const std::string& text, const std::string& where);

// A positive number of seconds ("30", "2.5"); throws UsageError naming `what`.
double parse_seconds(const std::string& text, const std::string& what);

extern const char* const usage_text;

} // namespace boardrun

#endif
