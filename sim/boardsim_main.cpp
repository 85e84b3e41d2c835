// The boardsim command: runs boardtest, or another program of the
// project, on the simulated board (or with --vm on the real-kernel board,
// sim/vm/), and exits with the program's exit status.  What the command
// line means is read by sim/lib/options.cpp; the usage below and the
// manual (man/boardsim.1) say it to the user.  Standard output stays what
// a station sees: boardsim's own words go to standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "boardsim.h"
#include "boardsim_options.h"
#include "gps_log.h"
#include "gps_receiver.h"
#include "kept.h"
#include "snapshots.h"
#include "vm.h"

namespace {

using sim::max_timeout;

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: boardsim [--scenario NAME] [--gps-log FILE] [--timeout SECONDS] [--snapshots DIR] [--] TEST [ARGS...]\n"
                 "       boardsim [--scenario NAME] [--gps-log FILE] [--timeout SECONDS] --exec PROGRAM [--] [ARGS...]\n"
                 "       boardsim --vm [--scenario NAME] [--gps-log FILE] [--timeout SECONDS] [--snapshots DIR] (TEST | --exec PROGRAM [--] [ARGS...])\n"
                 "       boardsim --vm [--scenario NAME] [--gps-log FILE] --keep NAME\n"
                 "       boardsim [--timeout SECONDS] [--snapshots DIR] --on NAME (TEST | --exec PROGRAM [--] [ARGS...])\n"
                 "       boardsim --stop NAME\n"
                 "       boardsim --list\n"
                 "Runs %s on a simulated board (scenario 'healthy' unless given).\n"
                 "--exec runs PROGRAM there instead, with boardtest on the board's PATH.\n"
                 "--gps-log FILE: the GPS receiver replays FILE, a log of what a receiver sent.\n"
                 "--timeout: kill the test after SECONDS (a number above 0, at most %g).\n"
                 "--snapshots DIR saves each picture the frame buffer showed as DIR/TEST-1.png,\n"
                 "DIR/TEST-2.png, ... and names them on standard error (BOARDSIM_SNAPSHOTS=DIR\n"
                 "in the environment: the same, without naming them).\n"
                 "--vm runs the board build (build-board/) on a real Linux kernel under qemu.\n"
                 "--keep NAME boots such a board and keeps it up; --on NAME runs on it; --stop NAME\n"
                 "switches it off.\n",
                 sim::boardtest_path().c_str(), max_timeout);
}

// A closed standard descriptor would be taken by the first file the
// simulator opens (a socket of umockdev, a simulated device) and the
// program's output would go there: give it /dev/null instead.
void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

// The host file of --exec PROGRAM: a path (made absolute, since the
// program starts in the board's working directory) or a name on PATH.
bool find_program(const std::string& name, std::string* path)
{
    auto runnable = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        std::error_code ec;
        *path = std::filesystem::absolute(name, ec).lexically_normal().string();
        return !ec && runnable(*path);
    }
    const char* env = std::getenv("PATH");
    for (const auto& dir : sim::split(env ? env : "", ':')) {
        if (!name.empty() && runnable(dir + "/" + name)) {
            *path = dir + "/" + name;
            return true;
        }
    }
    return false;
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "boardsim: %s (boardsim --help shows the usage)\n", message.c_str());
    return 2;
}

int list()
{
    try {
        for (const auto& s : sim::list_scenarios())
            std::printf("%-28s %s\n", s.name.c_str(), s.description.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return 2;
    }
    std::printf("\ndevice models (node PATH MODEL ... in a scenario):\n");
    for (const auto& m : sim::models())
        std::printf("  %-26s %s\n", m.name.c_str(), m.summary.c_str());
    return 0;
}

// Where the log given to --gps-log came from, as its header says: a line
// on standard error before the run (none for a log without a header).
void show_gps_log_source(const sim::CommandLine& cl)
{
    if (!cl.gps_log_given)
        return;
    std::string note = sim::gps_log_note(cl.gps_log);
    if (!note.empty())
        std::fprintf(stderr, "boardsim: %s\n", note.c_str());
}

// One run of the program (boardtest, or --exec's) on a board of the
// scenario; gives boardsim's exit status.
int run_on_board(const sim::CommandLine& cl, const std::string& program, bool name_snapshots)
{
    sim::Scenario s = sim::load_scenario(cl.scenario);
    if (cl.gps_log_given)
        sim::replay_gps_log(s, "/dev/ttySAC1", cl.gps_log);
    // The board kind fits the program run (and the boardtest it may start).
    sim::ProgramKind kind = sim::board_kind_for(program, !program.empty());
    // --exec's program runs where boardsim was started, so that the files
    // it names by relative paths (reports, logs) land where the caller
    // looks for them.
    // boardtest itself (a station's `--via 'boardsim --exec'`) is a test
    // run on the board like TEST: in the board's working directory, where
    // the station leaves the files its tests read (printCGMR, dialout).
    std::string cwd;
    bool is_boardtest = program.substr(program.rfind('/') + 1) == "boardtest";
    if (!program.empty() && !is_boardtest) {
        std::error_code ec;
        cwd = std::filesystem::current_path(ec).string();
        if (ec)
            throw std::runtime_error("--exec: the working directory: " + ec.message());
    }
    // The snapshot directory and the working directory are the host's,
    // made (or found) before the temporary directory turns private.
    std::vector<std::string> keep;
    if (!cl.snapshots.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(cl.snapshots, ec);
        keep.push_back(cl.snapshots);
    }
    if (!cwd.empty())
        keep.push_back(cwd);
    sim::isolate_temporary_files(keep);
    sim::Board board(s, kind);
    // A static or foreign program: what this board cannot give it.
    for (const auto& u : board.unavailable())
        std::fprintf(stderr, "boardsim: left out: %s\n", u.second.c_str());
    show_gps_log_source(cl);
    sim::RunOptions o;
    o.args = cl.args;
    if (!program.empty()) {
        // The program finds the board's boardtest on its PATH and beside
        // its own file (where boardrun looks first).
        board.put_boardtest_on_path();
        o.exe = board.place_program(program);
        o.argv0 = o.exe;
        o.workdir = cwd;
    }
    o.capture = false;
    o.timeout = cl.timeout;
    o.stop_signals = sim::stop_signals();
    std::unique_ptr<sim::Snapshots> shots;
    if (!cl.snapshots.empty()) {
        // Named after the test: boardtest's first argument.
        std::string name = !program.empty() ? program.substr(program.rfind('/') + 1) : o.args[0];
        if (name == "boardtest" && !o.args.empty())
            name = o.args[0];
        shots = std::make_unique<sim::Snapshots>(board, cl.snapshots, name);
        if (!shots->problem().empty())
            std::fprintf(stderr, "boardsim: no snapshots: %s\n", shots->problem().c_str());
    }
    std::fflush(stdout);
    sim::RunResult r = board.run(o);
    int status = r.stop_signal ? 128 + r.stop_signal : r.status;
    if (r.timed_out) {
        std::fprintf(stderr, "boardsim: killed after %g s\n", cl.timeout);
        status = r.stop_signal ? status : 128 + SIGKILL;
    }
    if (shots) {
        shots->finish();
        for (const auto& f : shots->files())
            if (name_snapshots)
                std::fprintf(stderr, "boardsim: snapshot %s\n", f.c_str());
        for (const auto& e : shots->errors())
            std::fprintf(stderr, "boardsim: snapshot lost: %s\n", e.c_str());
        // A lost picture is a failed run, even when the program's own
        // status says nothing went wrong.
        if (!shots->errors().empty() && status == 0)
            status = 2;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    sim::CommandLine cl;
    std::string problem;
    if (!sim::parse_command_line(argc, argv, cl, problem)) {
        if (!problem.empty())
            return usage_error(problem);
        usage(stderr);
        return 2;
    }
    if (cl.action == sim::CommandLine::Action::list)
        return list();
    if (cl.action == sim::CommandLine::Action::help) {
        usage(stdout);
        return 0;
    }
    // A runner that shows the panel's pictures itself (boardrun serve)
    // names their directory in the environment; they are saved without
    // being named on standard error, which is the program's own there.
    bool name_snapshots = true;
    if (const char* d = std::getenv("BOARDSIM_SNAPSHOTS"); cl.snapshots.empty() && d && *d) {
        cl.snapshots = d;
        name_snapshots = false;
    }
    // The kept real-kernel boards.
    if (!cl.keep.empty())
        return sim::keep_main(cl);
    if (!cl.on.empty())
        return sim::on_main(cl, name_snapshots);
    if (!cl.stop.empty())
        return sim::stop_main(cl);
    // On the real-kernel board the program is the guest's, named there.
    if (cl.vm)
        return sim::vm_main(cl);
    std::string program;
    if (cl.exec_given && !find_program(cl.exec, &program)) {
        std::fprintf(stderr, "boardsim: --exec: no program %s\n", sim::printable(cl.exec).c_str());
        return 2;
    }

    // The stop signals wait, blocked in every thread, for the run to take
    // them (boardsim then exits with 128 + the signal); so they are
    // blocked before the first thread starts.
    sigset_t stops = sim::block_stop_signals();

    int status = 2;
    try {
        status = run_on_board(cl, program, name_snapshots);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        status = 2;
    }
    // A stop signal that came after the run still ends boardsim by its number.
    timespec now{};
    int late = sigtimedwait(&stops, nullptr, &now);
    if (late > 0)
        status = 128 + late;
    return status;
}
