// The board: a testbed built from a scenario (its attributes, device
// nodes, programs and working directory, each node served by its model),
// and the runs of a program on it in private namespaces.
#ifndef BOARDSIM_BOARD_H
#define BOARDSIM_BOARD_H

#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "program.h"
#include "scenario.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sim {

class Model;

struct RunOptions {
    std::vector<std::string> args;            // argv[1...]
    std::string argv0;                        // argv[0]; empty: "boardtest"
    std::string exe;                          // empty: boardtest_path(); a bare name is looked up on the board's PATH
    std::map<std::string, std::string> env;   // added to (and overriding) the scenario's
    bool capture = true;                      // false: the program writes to our stdout/stderr
    bool empty_argv = false;                  // start with no argument vector at all
    std::string workdir;                      // where the program starts; empty: the board's working directory
    double timeout = 120;                     // seconds before the program is ended
    // Signals that end the run early; RunResult::stop_signal names the
    // signal.  The caller blocks them in every thread beforehand, so they
    // wait for the run.
    std::vector<int> stop_signals;
    // At the timeout or a stop signal the program gets SIGTERM, and the
    // program and all it started are killed `grace` seconds later (at once
    // on a second stop signal).  Long enough for a program that ends a
    // test of its own on SIGTERM (SIGKILL 2 s later) and then writes its
    // reports, as boardrun does.
    double grace = 5;
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;          // exit status, or 128 + signal
    bool signaled = false;
    bool timed_out = false;
    int stop_signal = 0;      // the stop signal that ended the run, or 0
    double seconds = 0;       // wall time from start to exit
    double cpu_seconds = 0;   // user + system time of the program (and what it waited for)
    long max_rss_kb = 0;      // peak resident memory of the program
};

// The signals that end a run early (SIGINT, SIGTERM, SIGHUP), and the
// same as a set, blocked in the calling thread: a caller blocks them before
// its first thread starts, so that they wait for the run to take them.
const std::vector<int>& stop_signals();
sigset_t block_stop_signals();

// Where boards keep their files: $TMPDIR when it is an absolute path, else /tmp.
std::string temp_dir();

// Moves this process into a mount namespace of its own in which
// temp_dir() is a private tmpfs (/run/boardsim, where /run exists; else a
// tmpfs laid over the old temp_dir(), whose contents stay visible):
// whatever this process and its children leave there, even when killed, is
// gone with the last of them.  With the overlay, the directories in keep
// (which must exist) stay the host's: what is written there is kept.  Call
// it while the process has a single thread (before any Board); needs root.
void isolate_temporary_files(const std::vector<std::string>& keep = {});

// What run() starts: the executable and its whole argument vector.
struct Command {
    std::string exe;
    std::vector<std::string> argv;   // argv[0] included
    bool empty_argv = false;         // start with no argument vector at all
};

class Board {
public:
    // A board for boardtest_path(), or for a program of the given kind.
    explicit Board(const Scenario& scenario);
    Board(const Scenario& scenario, const ProgramKind& kind);
    explicit Board(const std::string& scenario_name) : Board(load_scenario(scenario_name)) {}
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    RunResult run(const RunOptions& options);
    RunResult run(const std::vector<std::string>& args);

    // The steps of run(), for callers that start something of their own:
    // the program's environment (the board's, the scenario's lines, then
    // options.env), the command for options (exe, argv0, args, wrapper),
    // and starting a command with an environment on the board: the models
    // start, the command runs to its end (or options.timeout), the models
    // stop.
    std::map<std::string, std::string> environment(const RunOptions& options) const;
    Command command(const RunOptions& options) const;
    RunResult start(const Command& cmd, const std::map<std::string, std::string>& env,
                    const RunOptions& options);

    UMockdevTestbed* testbed() const { return testbed_; }

    // The kind of program the board is built for.
    const ProgramKind& program() const { return program_; }
    bool plain() const { return program_.plain; }
    // Plain board: the scenario's devices left out (path, why).
    const std::vector<std::pair<std::string, std::string>>& unavailable() const { return unavailable_; }
    const Scenario& scenario() const { return scenario_; }

    // Where a board path (/sys/..., /dev/...) lives in the testbed.
    std::string host_path(const std::string& board_path) const;
    // The host's pty behind a board node that stands for a simulated
    // serial port or event device (its node in the testbed is only a
    // placeholder the program's runs bind that pty over); host_path() for
    // any other path.  For a peer outside the program's namespace (the
    // real-kernel board's relay) that talks to the same model.
    std::string device_path(const std::string& board_path) const;
    // Contents of a board path as the testbed holds it now.
    std::string read(const std::string& board_path) const;
    // Writes a board path's contents (making parent directories).
    void write(const std::string& board_path, const std::string& text) const;

    std::string workdir() const { return work_; }   // the program's working directory
    std::string bindir() const { return bin_; }     // the program's only PATH entry

    // Puts boardtest_path() on the board's PATH as bindir()/boardtest:
    // started from anywhere, it runs in the board's working directory
    // (under its emulator, for a program of another machine).
    void put_boardtest_on_path();
    // Places the host program in bindir() for the run, so that what it
    // looks for beside its own file (boardrun: boardtest) is the board's;
    // returns the path to start it by (the program's own when its name is
    // taken there).
    std::string place_program(const std::string& host_program);

    // The model serving a path, or null.
    Model* model(const std::string& path) const;
    template <class M> M* model_as(const std::string& path) const
    {
        return dynamic_cast<M*>(model(path));
    }

private:
    void build(const Item& item);
    void check_inside(const std::string& board_path) const;
    void detach_ptys();

    Scenario scenario_;
    ProgramKind program_;
    std::vector<std::pair<std::string, std::string>> unavailable_;
    UMockdevTestbed* testbed_ = nullptr;
    std::string dir_, bin_, work_, devfs_;
    std::vector<std::pair<std::string, std::unique_ptr<Model>>> models_;
    // Host files bound over files of the board for each run (host, board's
    // file): the ptys of simulated devices, a placed program.
    std::vector<std::pair<std::string, std::string>> binds_;
};

} // namespace sim

#endif
