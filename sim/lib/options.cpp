// boardsim's command line; see boardsim_options.h.
//
// Every option that takes a value is a row of `value_options`: its name, and
// how its value goes into the struct (or why it is refused).  "--name VALUE"
// and "--name=VALUE" are the same.  Options come before TEST (or before the
// program's ARGS with --exec); a word after "--" is never an option.
#include "boardsim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "scenario.h"
#include "seconds.h"

namespace sim {

namespace {

// SECONDS of --timeout: decimal, above 0 and at most max_timeout, as
// boardrun takes its seconds.
bool parse_timeout(const std::string& text, double* seconds)
{
    return parse_decimal_seconds(text.data(), text.size(), max_timeout, *seconds) == SecondsText::ok;
}

// A kept board's name: letters, digits, '-' and '_', at most 64.
bool board_name(const char* option, const std::string& v, std::string* into, std::string& error)
{
    bool plain = !v.empty() && v.size() <= 64;
    for (char c : v)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_');
    if (!plain)
        error = std::string(option) + " takes a board's name (letters, digits, '-' and '_', at most 64), not '" +
                printable(v) + "'";
    *into = v;
    return plain;
}

struct ValueOption {
    const char* name;
    // Takes the value into the struct; false with error set when refused.
    bool (*take)(CommandLine& c, const std::string& value, std::string& error);
};

const ValueOption value_options[] = {
    {"--scenario",
     [](CommandLine& c, const std::string& v, std::string&) {
         c.scenario = v;
         c.scenario_given = true;
         return true;
     }},
    {"--timeout",
     [](CommandLine& c, const std::string& v, std::string& error) {
         if (parse_timeout(v, &c.timeout))
             return true;
         error = "--timeout takes a number of seconds above 0 and at most " +
                 std::to_string(static_cast<long>(max_timeout)) + ", not '" + printable(v) + "'";
         return false;
     }},
    {"--snapshots",
     [](CommandLine& c, const std::string& v, std::string& error) {
         c.snapshots = v;
         if (v.empty())
             error = "--snapshots takes a directory, not ''";
         return !v.empty();
     }},
    {"--gps-log",
     [](CommandLine& c, const std::string& v, std::string& error) {
         c.gps_log_given = true;
         c.gps_log = v;
         if (v.empty())
             error = "--gps-log needs a file";
         return !v.empty();
     }},
    // The kept real-kernel boards: a board's NAME becomes a directory's
    // name in the user's runtime directory (sim/vm/kept.cpp), never a path.
    {"--keep",
     [](CommandLine& c, const std::string& v, std::string& error) {
         return board_name("--keep", v, &c.keep, error);
     }},
    {"--on",
     [](CommandLine& c, const std::string& v, std::string& error) {
         return board_name("--on", v, &c.on, error);
     }},
    {"--stop",
     [](CommandLine& c, const std::string& v, std::string& error) {
         return board_name("--stop", v, &c.stop, error);
     }},
    {"--exec",
     [](CommandLine& c, const std::string& v, std::string& error) {
         c.exec_given = true;
         c.exec = v;
         if (v.empty())
             error = "--exec takes a program, not ''";
         return !v.empty();
     }},
};

const char* const flag_options[] = {"--list", "--help", "-h", "--vm"};

// The option a word names ("--timeout" and "--timeout=3" name --timeout).
const ValueOption* value_option(const std::string& word, bool* inline_value)
{
    for (const auto& o : value_options) {
        std::string name = o.name;
        if (word == name || word.rfind(name + "=", 0) == 0) {
            *inline_value = word.size() > name.size();
            return &o;
        }
    }
    return nullptr;
}

bool is_own_option(const std::string& word)
{
    bool inline_value = false;
    if (value_option(word, &inline_value))
        return true;
    for (const char* f : flag_options)
        if (word == f)
            return true;
    return false;
}

} // namespace

bool parse_command_line(int argc, const char* const* argv, CommandLine& out, std::string& error)
{
    int i = 1;
    bool dashdash = false;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        bool inline_value = false;
        if (a == "--") {
            ++i;
            dashdash = true;
            break;
        } else if (a == "--list") {
            out.action = CommandLine::Action::list;
            return true;
        } else if (a == "--vm") {
            out.vm = true;
        } else if (a == "-h" || a == "--help") {
            out.action = CommandLine::Action::help;
            return true;
        } else if (const ValueOption* o = value_option(a, &inline_value)) {
            if (!inline_value && i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            std::string value = inline_value ? a.substr(a.find('=') + 1) : argv[++i];
            if (!o->take(out, value, error))
                return false;
        } else if (a.rfind("--", 0) == 0) {
            error = "unknown option " + printable(a);
            return false;
        } else {
            break;
        }
    }
    out.args.assign(argv + i, argv + argc);
    // One of boardsim's own options after the test's name was surely meant
    // for boardsim (boardtest takes none): refused, rather than handed on
    // to the program where it would change nothing.  After "--" it is the
    // program's.
    if (!dashdash)
        for (const auto& a : out.args)
            if (is_own_option(a)) {
                error = printable(a) + " after " +
                        (out.exec_given ? "the program's arguments" : "the test's name " + printable(out.args[0])) +
                        ": boardsim's options come first (after '--' it goes to the program)";
                return false;
            }
    // --keep and --stop run nothing; --on runs on a board kept earlier,
    // whose scenario was fixed when it was kept.
    int kept_actions = !out.keep.empty() + !out.on.empty() + !out.stop.empty();
    if (kept_actions > 1) {
        error = "--keep, --on and --stop go one at a time";
        return false;
    }
    if (!out.keep.empty() || !out.stop.empty()) {
        const char* what = out.keep.empty() ? "--stop" : "--keep";
        if (out.exec_given || !out.args.empty()) {
            error = std::string(what) + " runs nothing (boardsim --on NAME runs a program on a kept board)";
            return false;
        }
        if (!out.keep.empty() && !out.vm) {
            error = "--keep keeps a real-kernel board: boardsim --vm --keep NAME";
            return false;
        }
        if (!out.stop.empty() && (out.scenario_given || out.gps_log_given || out.timeout > 0 ||
                                  !out.snapshots.empty() || out.vm)) {
            error = "--stop takes no other option";
            return false;
        }
        if (!out.keep.empty() && (out.timeout > 0 || !out.snapshots.empty())) {
            error = "--timeout and --snapshots go with --on, not --keep";
            return false;
        }
        return true;
    }
    if (!out.on.empty() && (out.scenario_given || out.gps_log_given)) {
        error = "--on runs on the board as it was kept: its --scenario and --gps-log go with --keep";
        return false;
    }
    if (!out.exec_given && out.args.empty()) {
        error = "";   // no test: the usage
        return false;
    }
    return true;
}

} // namespace sim
