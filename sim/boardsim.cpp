// boardsim: run boardtest on the simulated board.
//
//   boardsim [--scenario NAME] [--timeout SECONDS] [--snapshots DIR] [--] TEST [ARGS...]
//   boardsim [--scenario NAME] [--timeout SECONDS] --exec PROGRAM [--] [ARGS...]
//   boardsim --list
//
// --exec runs another program of the project on the board instead (the
// station's runner, a shell), with boardtest on the board's PATH.
// The test's standard output and error come out as the program writes
// them, and boardsim exits with the program's exit status.  However
// boardsim ends (the program's end, --timeout, a signal, even SIGKILL), the
// program and everything it started end too, and no file of the run stays
// behind.  --snapshots saves each finished picture the frame buffer showed
// as DIR/TEST-N.png (see snapshots.h) and names them on standard error
// after the run, so standard output stays what a station sees.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "boardsim.h"
#include "snapshots.h"

namespace {

// The longest --timeout: a day.
const double max_timeout = 86400;

// Signals that end a run early; boardsim then exits with 128 + the signal.
const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: boardsim [--scenario NAME] [--timeout SECONDS] [--snapshots DIR] [--] TEST [ARGS...]\n"
                 "       boardsim [--scenario NAME] [--timeout SECONDS] --exec PROGRAM [--] [ARGS...]\n"
                 "       boardsim --list\n"
                 "Runs %s on a simulated board (scenario 'healthy' unless given).\n"
                 "--exec runs PROGRAM there instead, with boardtest on the board's PATH.\n"
                 "--timeout: kill the test after SECONDS (a number above 0, at most %g).\n"
                 "--snapshots DIR saves each picture the frame buffer showed as DIR/TEST-1.png,\n"
                 "DIR/TEST-2.png, ... and names them on standard error (BOARDSIM_SNAPSHOTS=DIR\n"
                 "in the environment: the same, without naming them).\n",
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

// SECONDS of --timeout: a positive number up to max_timeout, nothing else.
bool parse_timeout(const char* text, double* seconds)
{
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0 || v > max_timeout)
        return false;
    *seconds = v;
    return true;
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

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    std::string scenario = "healthy";
    double timeout = 0;
    std::string snapshots;
    std::string exec;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--list") {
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
        } else if (a == "--scenario" && i + 1 < argc) {
            scenario = argv[++i];
        } else if (a.rfind("--scenario=", 0) == 0) {
            scenario = a.substr(11);
        } else if (a == "--timeout" || a.rfind("--timeout=", 0) == 0) {
            const char* value = a == "--timeout" ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + 10;
            if (!value || !parse_timeout(value, &timeout))
                return usage_error("--timeout takes a number of seconds above 0 and at most " +
                                   std::to_string(static_cast<long>(max_timeout)) + ", not '" +
                                   sim::printable(value ? value : "") + "'");
        } else if (a == "--snapshots" && i + 1 < argc) {
            snapshots = argv[++i];
        } else if (a.rfind("--snapshots=", 0) == 0) {
            snapshots = a.substr(12);
        } else if (a == "--exec" && i + 1 < argc) {
            exec = argv[++i];
        } else if (a.rfind("--exec=", 0) == 0) {
            exec = a.substr(7);
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a.rfind("--", 0) == 0) {
            return usage_error("unknown option " + sim::printable(a));
        } else {
            break;
        }
    }
    // A runner that shows the panel's pictures itself (boardrun serve)
    // names their directory in the environment; they are saved without
    // being named on standard error, which is the program's own there.
    bool name_snapshots = true;
    if (const char* d = std::getenv("BOARDSIM_SNAPSHOTS"); snapshots.empty() && d && *d) {
        snapshots = d;
        name_snapshots = false;
    }
    std::string program;
    if (!exec.empty() && !find_program(exec, &program)) {
        std::fprintf(stderr, "boardsim: --exec: no program %s\n", sim::printable(exec).c_str());
        return 2;
    }
    if (i >= argc && exec.empty()) {
        usage(stderr);
        return 2;
    }

    // The stop signals wait, blocked in every thread, for the run to take
    // them; so they are blocked before the first thread starts.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : stop_signals)
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    int status = 0;
    try {
        sim::Scenario s = sim::load_scenario(scenario);
        // The snapshot directory is made on the host before the temporary
        // directory turns private, and stays the host's.
        std::vector<std::string> keep;
        if (!snapshots.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(snapshots, ec);
            keep.push_back(snapshots);
        }
        sim::isolate_temporary_files(keep);
        sim::Board board(s);
        // A static or foreign program: what this board cannot give it.
        for (const auto& u : board.unavailable())
            std::fprintf(stderr, "boardsim: left out: %s\n", u.second.c_str());
        sim::RunOptions o;
        o.args.assign(argv + i, argv + argc);
        if (!program.empty()) {
            // The program finds boardtest on the board's PATH (boardrun
            // also finds the one built beside it).
            std::string boardtest = std::filesystem::absolute(sim::boardtest_path()).string();
            std::string link = board.bindir() + "/boardtest";
            if (symlink(boardtest.c_str(), link.c_str()) != 0)
                throw std::runtime_error("cannot put boardtest on the board's PATH: " +
                                         std::string(std::strerror(errno)));
            o.exe = program;
            o.argv0 = program;
        }
        o.capture = false;
        o.timeout = timeout;
        o.stop_signals.assign(std::begin(stop_signals), std::end(stop_signals));
        std::unique_ptr<sim::Snapshots> shots;
        if (!snapshots.empty()) {
            // Named after the test: boardtest's first argument.
            std::string name = !program.empty() ? program.substr(program.rfind('/') + 1) : o.args[0];
            if (name == "boardtest" && !o.args.empty())
                name = o.args[0];
            shots = std::make_unique<sim::Snapshots>(board, snapshots, name);
            if (!shots->problem().empty())
                std::fprintf(stderr, "boardsim: no snapshots: %s\n", shots->problem().c_str());
        }
        std::fflush(stdout);
        sim::RunResult r = board.run(o);
        if (r.timed_out)
            std::fprintf(stderr, "boardsim: killed after %g s\n", timeout);
        if (shots) {
            shots->finish();
            for (const auto& f : shots->files())
                if (name_snapshots)
                    std::fprintf(stderr, "boardsim: snapshot %s\n", f.c_str());
            for (const auto& e : shots->errors())
                std::fprintf(stderr, "boardsim: snapshot lost: %s\n", e.c_str());
        }
        status = r.stop_signal ? 128 + r.stop_signal : r.status;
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
