// What a test costs a station: each test on the healthy simulated board,
// run several times, with median and spread of wall time, overhead beyond
// the waits the test is meant to make, CPU time and peak memory; and the
// start-up cost of an empty test beside /bin/true.
//
//   boardbench [--runs N] [TEST...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "boardsim.h"

namespace {

// Waits each test makes by design (sleeps, and the fixed settle times of
// the chip layer); the rest of its wall time is overhead.  GPS also waits
// for the receiver's once-a-second talk, which is the receiver's, not the
// program's.
const std::map<std::string, double> fixed_waits = {
    {"LED", 3.0}, {"RTC", 4.0}, {"VIBRATOR", 2.0}, {"BLUETOOTH", 1.0},
    {"LCD", 6.0}, {"GPS", 2.0}, {"GRAPHICS", 0.104},
};

// Every test, in table order, from boardtest's one table of tests.
const char* const all_names[] = {
#define TEST_ROW(name, start, end, routine) #name,
#include BOARDTEST_REGISTRY
#undef TEST_ROW
};

struct Stats {
    double median, low, high;
};

Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {med, v.front(), v.back()};
}

// Wall time of fork + exec + exit of a command, outside the simulator.
double spawn_seconds(const std::vector<std::string>& cmd)
{
    std::vector<char*> argv;
    for (auto& a : cmd)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            names.push_back(a);
    }
    if (names.empty())
        names.assign(std::begin(all_names), std::end(all_names));

    std::printf("boardtest on the healthy simulated board, %d runs each (median [min..max])\n\n", runs);
    std::printf("| test | wall s | overhead s | cpu s | peak RSS KiB | exit |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto& name : names) {
        std::vector<double> wall, over, cpu, rss;
        int status = -1;
        for (int r = 0; r < runs; ++r) {
            sim::Board board("healthy");
            sim::RunOptions o;
            o.args = {name};
            o.timeout = 600;
            auto res = board.run(o);
            status = res.status;
            double fixed = fixed_waits.count(name) ? fixed_waits.at(name) : 0.0;
            wall.push_back(res.seconds);
            over.push_back(res.seconds - fixed);
            cpu.push_back(res.cpu_seconds);
            rss.push_back(static_cast<double>(res.max_rss_kb));
        }
        auto w = stats(wall), o = stats(over), c = stats(cpu), m = stats(rss);
        std::printf("| %s | %.3f [%.3f..%.3f] | %.3f [%.3f..%.3f] | %.3f [%.3f..%.3f] | %.0f [%.0f..%.0f] | %d |\n",
                    name.c_str(), w.median, w.low, w.high, o.median, o.low, o.high, c.median, c.low,
                    c.high, m.median, m.low, m.high, status);
        std::fflush(stdout);
    }

    // Start-up to exit of an empty test beside /bin/true, both spawned the
    // same way outside the simulator, interleaved so both see the same load.
    const int spawns = 200;
    std::vector<double> t_true, t_audio;
    std::string exe = sim::boardtest_path();
    for (int i = 0; i < spawns; ++i) {
        t_true.push_back(spawn_seconds({"/bin/true"}));
        t_audio.push_back(spawn_seconds({exe, "AUDIO"}));
    }
    auto st = stats(t_true), sa = stats(t_audio);
    std::printf("\nstart-up to exit, %d runs each (median [min..max]):\n", spawns);
    std::printf("  /bin/true        %.3f ms [%.3f..%.3f]\n", st.median * 1e3, st.low * 1e3, st.high * 1e3);
    std::printf("  boardtest AUDIO  %.3f ms [%.3f..%.3f]\n", sa.median * 1e3, sa.low * 1e3, sa.high * 1e3);
    std::printf("  ratio            %.2f\n", sa.median / st.median);
    return 0;
}
