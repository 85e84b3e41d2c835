// boardsim's command line, read into a plain struct so that what a command
// line means can be checked without running a board.
#ifndef BOARDSIM_OPTIONS_H
#define BOARDSIM_OPTIONS_H

#include <string>
#include <vector>

namespace sim {

// The longest --timeout: a day.
constexpr double max_timeout = 86400;

struct CommandLine {
    enum class Action { run, list, help };
    Action action = Action::run;
    std::string scenario = "healthy";
    bool scenario_given = false;
    double timeout = 0;          // 0: none
    std::string snapshots;       // empty: none
    bool gps_log_given = false;  // --gps-log FILE: the receiver replays FILE
    std::string gps_log;
    bool exec_given = false;     // --exec PROGRAM (PROGRAM may not be empty)
    std::string exec;
    std::vector<std::string> args;   // TEST [ARGS...], or the ARGS of --exec's program
    bool vm = false;             // --vm: the board build on a real kernel under qemu
    std::string keep;            // --keep NAME: boot a real-kernel board and keep it up
    std::string on;              // --on NAME: run on that kept board
    std::string stop;            // --stop NAME: switch that kept board off
};

// Reads argv[1...].  False on a usage error, with error set to its one
// line (without the "boardsim: " that the command puts before it), or
// empty when nothing is to be run (no test, no --exec): the usage then.
bool parse_command_line(int argc, const char* const* argv, CommandLine& out, std::string& error);

} // namespace sim

#endif
