// boardsim: run boardtest on the simulated board.
//
//   boardsim [--scenario NAME] [--timeout SECONDS] [--snapshots DIR] [--] TEST [ARGS...]
//   boardsim --list
//
// The test's standard output and error come out as the program writes
// them, and boardsim exits with the program's exit status.  --snapshots
// saves each finished picture the frame buffer showed as DIR/TEST-N.png
// (see snapshots.h) and names them on standard error after the run, so
// standard output stays what a station sees.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "boardsim.h"
#include "snapshots.h"

namespace {

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: boardsim [--scenario NAME] [--timeout SECONDS] [--snapshots DIR] [--] TEST [ARGS...]\n"
                 "       boardsim --list\n"
                 "Runs %s on a simulated board (scenario 'healthy' unless given).\n"
                 "--snapshots DIR saves each picture the frame buffer showed as DIR/TEST-1.png,\n"
                 "DIR/TEST-2.png, ... and names them on standard error.\n",
                 sim::boardtest_path().c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::string scenario = "healthy";
    double timeout = 0;
    std::string snapshots;
    int i = 1;
    try {
        for (; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--") {
                ++i;
                break;
            } else if (a == "--list") {
                for (const auto& s : sim::list_scenarios())
                    std::printf("%-28s %s\n", s.name.c_str(), s.description.c_str());
                std::printf("\ndevice models (node PATH MODEL ... in a scenario):\n");
                for (const auto& m : sim::models())
                    std::printf("  %-26s %s\n", m.name.c_str(), m.summary.c_str());
                return 0;
            } else if (a == "--scenario" && i + 1 < argc) {
                scenario = argv[++i];
            } else if (a.rfind("--scenario=", 0) == 0) {
                scenario = a.substr(11);
            } else if (a == "--timeout" && i + 1 < argc) {
                timeout = std::atof(argv[++i]);
            } else if (a == "--snapshots" && i + 1 < argc) {
                snapshots = argv[++i];
            } else if (a.rfind("--snapshots=", 0) == 0) {
                snapshots = a.substr(12);
            } else if (a == "-h" || a == "--help") {
                usage(stdout);
                return 0;
            } else if (a.rfind("--", 0) == 0) {
                usage(stderr);
                return 2;
            } else {
                break;
            }
        }
        if (i >= argc) {
            usage(stderr);
            return 2;
        }
        sim::Board board(scenario);
        sim::RunOptions o;
        o.args.assign(argv + i, argv + argc);
        o.capture = false;
        o.timeout = timeout;
        std::unique_ptr<sim::Snapshots> shots;
        if (!snapshots.empty()) {
            shots = std::make_unique<sim::Snapshots>(board, snapshots, o.args[0]);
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
                std::fprintf(stderr, "boardsim: snapshot %s\n", f.c_str());
            for (const auto& e : shots->errors())
                std::fprintf(stderr, "boardsim: snapshot lost: %s\n", e.c_str());
        }
        return r.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        return 2;
    }
}
