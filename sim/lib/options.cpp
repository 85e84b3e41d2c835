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

struct ValueOption {
    const char* name;
    // Takes the value into the struct; false with error set when refused.
    bool (*take)(CommandLine& c, const std::string& value, std::string& error);
};

const ValueOption value_options[] = {
    {"--scenario",
     [](CommandLine& c, const std::string& v, std::string&) {
         c.scenario = v;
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
    if (!out.exec_given && out.args.empty()) {
        error = "";   // no test: the usage
        return false;
    }
    return true;
}

} // namespace sim
