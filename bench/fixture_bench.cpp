// Boards per hour at a fixture with one operator: SLOTS boards at once, each
// slot running the whole plan on board after board of the simulated board,
// the operator answering every question ANSWER seconds after it is asked
// (the tests that wait for keys or a touch get them from the simulated
// board itself).  Beside the figures, the bound: an hour divided by the
// operator's time per board (the run times of the tests that need the
// person, plus the answers), measured on the first run (give 1 first).
//   fixture_bench [--seconds S] [--answer-after A] [--overlap] [--trace FILE] BOARDSIM SCENARIO SLOTS[:S]...
// Each slot starts boards for S seconds (SLOTS:S, else --seconds, 180) and
// finishes the one it is on.
// boardtest is found on PATH by boardsim --exec (bench/fixture sets it).
// Figures on standard output; what each run did on standard error; with
// --trace, every test's start and end by slot (seconds from the run's start)
// in FILE.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "fixture.h"
#include "overlap.h"
#include "plan.h"

using namespace boardrun;

namespace {

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// --trace: every test's start and end, by slot.
FILE* trace = nullptr;

// The fixture's tally: how long the tests that need the person ran.
struct Tally {
    std::mutex mu;
    double person_seconds = 0;
    double t0 = 0;
};

// boardtest through the via prefix, as a station runs it, on one slot's
// board; adds to the tally.
class TimingStarter : public Starter {
public:
    TimingStarter(Str slot, Tally& tally) : slot_(static_cast<Str&&>(slot)), tally_(tally) {}
    Outcome run(RunRequest& request) override
    {
        double t = now();
        Outcome o = run_test(request);
        double end = now();
        bool person = needs_person(request.name.c_str());
        std::lock_guard<std::mutex> lock(tally_.mu);
        if (person)
            tally_.person_seconds += end - t;
        if (trace)
            std::fprintf(trace, "%8.2f %8.2f %s %s%s\n", t - tally_.t0, end - tally_.t0, slot_.c_str(),
                         request.name.c_str(), person ? " person" : "");
        return o;
    }

private:
    Str slot_;
    Tally& tally_;
};

struct Config {
    List<Item> plan;
    List<Str> via;
    double seconds = 180;
    double answer_after = 1.5;
    bool overlap = false;
};

struct Figures {
    double per_hour = 0;
    size_t boards = 0, failed = 0, questions = 0;
    double person_seconds = 0;  // the person tests' run times, every board
    double wall = 0;
};

struct SlotLog {
    std::vector<double> starts, ends;  // each board's run, from the start
    size_t failed = 0, questions = 0;
};

// One board in the slot: the whole plan, the operator's yes to each
// question `answer_after` seconds after it.
void one_board(const Config& c, Person& person, const Str& slot, TimingStarter& starter, SlotLog& log, double t0)
{
    List<ScriptedAnswer> script;
    for (size_t k = 0; k < c.plan.size(); ++k)
        script.push_back(ScriptedAnswer{0, true, Reply::yes, c.answer_after});
    ScriptedAnswers answers(script);
    EngineSetup s;
    s.items = c.plan;
    s.exe = "boardtest";
    s.via = c.via;
    s.overlap = c.overlap;
    s.starter = &starter;
    s.answers = &answers;
    s.person = &person;
    s.slot = slot;
    Engine engine(s);
    log.starts.push_back(now() - t0);
    engine.run();
    log.ends.push_back(now() - t0);
    log.questions += answers.asked().size();
    const RunState& run = engine.state();
    if (std::strcmp(run.outcome, "passed") != 0 || run.results.size() != c.plan.size()) {
        ++log.failed;
        for (const Result& r : run.results)
            if (r.judgement.verdict == Verdict::fail || r.judgement.verdict == Verdict::error)
                std::fprintf(stderr, "fixture_bench: %s: %s %s: %s\n", slot.c_str(), r.name.c_str(),
                             verdict_name(r.judgement.verdict), r.judgement.reason.c_str());
    }
}

// Boards per hour over the whole run, from an empty fixture to an empty
// one: the boards that ended over the time until the last one did.  The
// start (every slot begins at once) and the end (slots run out of boards
// one by one) are in it, so it errs low; a share of each board by its time
// within a window errs high instead, as a board waiting for the person is
// not a board half done.
Figures run_fixture(const Config& c, int slots, double seconds)
{
    Person person;
    Tally tally;
    std::vector<SlotLog> logs(static_cast<size_t>(slots));
    std::vector<std::thread> threads;
    double t0 = now();
    tally.t0 = t0;
    if (trace)
        std::fprintf(trace, "# %d slot%s\n", slots, slots == 1 ? "" : "s");
    for (int i = 0; i < slots; ++i)
        threads.emplace_back([&, i] {
            Str name = format("slot-%d", i + 1);
            TimingStarter starter(name, tally);
            SlotLog& log = logs[static_cast<size_t>(i)];
            while (now() - t0 < seconds)
                one_board(c, person, name, starter, log, t0);
        });
    for (auto& t : threads)
        t.join();
    Figures f;
    f.wall = now() - t0;
    f.person_seconds = tally.person_seconds;
    for (const SlotLog& log : logs) {
        f.boards += log.ends.size();
        f.failed += log.failed;
        f.questions += log.questions;
    }
    f.per_hour = 3600.0 * static_cast<double>(f.boards) / f.wall;
    double busy = f.person_seconds + static_cast<double>(f.questions) * c.answer_after;
    std::fprintf(stderr,
                 "fixture_bench: %d slot%s: %zu boards in %.1f s (boards started for %.0f s), %zu failed; "
                 "the operator busy %.0f %% of it\n",
                 slots, slots == 1 ? "" : "s", f.boards, f.wall, seconds, f.failed, 100.0 * busy / f.wall);
    if (trace)
        std::fflush(trace);
    return f;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: fixture_bench [--seconds S] [--answer-after A] [--overlap] [--trace FILE] BOARDSIM SCENARIO SLOTS[:S]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Config c;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--overlap") == 0)
            c.overlap = true;
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            c.seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--answer-after") == 0 && i + 1 < argc)
            c.answer_after = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
            trace = std::fopen(argv[++i], "w");
            if (!trace) {
                std::perror(argv[i]);
                return 1;
            }
        }
        else
            return usage();
    }
    if (argc - i < 3 || c.seconds <= 0 || c.answer_after < 0)
        return usage();
    c.via = {argv[i], "--scenario", argv[i + 1], "--exec"};
    Options o;
    Str error;
    if (!build_plan(o, c.plan, error)) {
        std::fprintf(stderr, "fixture_bench: %s\n", error.c_str());
        return 1;
    }
    std::vector<int> counts;
    std::vector<double> lengths;
    for (int k = i + 2; k < argc; ++k) {
        int n = std::atoi(argv[k]);
        const char* colon = std::strchr(argv[k], ':');
        double length = colon ? std::atof(colon + 1) : c.seconds;
        if (n < 1 || n > static_cast<int>(max_slots) || length <= 0)
            return usage();
        counts.push_back(n);
        lengths.push_back(length);
    }
    bool failed = false;
    double bound = 0, operator_seconds = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        Figures f = run_fixture(c, counts[k], lengths[k]);
        failed = failed || f.failed > 0;
        if (k == 0) {
            // The operator's share of a board: the person tests' run
            // times and the answers.
            operator_seconds = (f.person_seconds + static_cast<double>(f.questions) * c.answer_after) /
                               static_cast<double>(f.boards);
            bound = 3600.0 / operator_seconds;
        }
        if (k + 1 == counts.size() && k > 0)
            std::printf("%d slots: %.1f boards/h (%.0f %% of the bound)\n", counts[k], f.per_hour,
                        100.0 * f.per_hour / bound);
        else
            std::printf("%d slot%s: %.1f boards/h\n", counts[k], counts[k] == 1 ? "" : "s", f.per_hour);
        std::fflush(stdout);
    }
    std::printf("bound: %.1f boards/h (the operator's %.1f s per board)\n", bound, operator_seconds);
    if (failed)
        std::fprintf(stderr, "fixture_bench: some boards did not pass: the figures are not the fixture's\n");
    return failed ? 1 : 0;
}
