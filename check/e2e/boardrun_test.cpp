// boardrun, the station's runner, on the simulated board: its verdicts
// on the real output of every scenario, against the scenario's own expect
// lines, its reports read by real
// consumers (junitparser, tappy, Perl's TAP::Parser), time limits, the
// operator's questions, and its usage errors.
//
// Mostly boardrun runs on the simulated board itself (boardsim --exec), as
// it would on the board.  Where it has to run on the host (the operator's
// terminal, finding boardtest), it runs check/e2e/boardsim-boardtest as its
// boardtest: each test then runs the real boardtest on a fresh board of the
// scenario named by $BOARDSIM_SCENARIO.
//
// Files a program on the board writes under the temporary directory stay
// on the board, so the scratch directories live in the build tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boardsim.h"

namespace {

namespace fs = std::filesystem;

const std::string wrapper = BOARDRUN_E2E_DIR "/boardsim-boardtest";
const std::string reports = BOARDRUN_E2E_DIR "/boardrun_reports.py";

struct Proc {
    std::string out, err;
    int status = -1;
};

// Runs a program with the test's environment plus `env`, standard input
// from /dev/null, and collects its output; with `sig`, sends it that
// signal `after` seconds.
Proc spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
           int sig = 0, double after = 0)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Proc p;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&p.out, &p.err};
    int open_fds = 2;
    auto t0 = std::chrono::steady_clock::now();
    while (open_fds > 0) {
        int wait_ms = -1;
        if (sig) {
            double left = after - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (left <= 0) {
                kill(pid, sig);
                sig = 0;
            } else {
                wait_ms = static_cast<int>(left * 1000) + 1;
            }
        }
        if (poll(fds, 2, wait_ms) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status;
    waitpid(pid, &status, 0);
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return p;
}

std::map<std::string, std::string> board_env(const std::string& scenario)
{
    return {{"BOARDSIM", BOARDSIM_EXE}, {"BOARDSIM_SCENARIO", scenario}};
}

// boardrun on the host, with the stand-in boardtest.
Proc boardrun(const std::string& scenario, std::vector<std::string> args)
{
    args.insert(args.begin(), {BOARDRUN_EXE, "--boardtest", wrapper});
    return spawn(args, board_env(scenario));
}

// boardrun on the simulated board.
Proc on_board(const std::string& scenario, std::vector<std::string> args)
{
    args.insert(args.begin(), {BOARDSIM_EXE, "--scenario", scenario, "--exec", BOARDRUN_EXE, "--"});
    return spawn(args);
}

struct Seen {
    std::string verdict, reason;
};

// The per-test lines boardrun prints ("[ 3/19] KEY911  pass  0.1 s / 60 s  reason"),
// also from a terminal's output with its carriage returns and erasures.
std::map<std::string, Seen> results(const std::string& text)
{
    static const std::regex line_re(
        R"(^\[ *[0-9]+/[0-9]+\] (\S+) +(pass|fail|error|skip|operator) +\S+ s / \S+ s +(.*)$)");
    std::map<std::string, Seen> seen;
    std::string cleaned = std::regex_replace(text, std::regex("\x1b\\[K"), "");
    std::istringstream in(cleaned);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        auto cr = l.rfind('\r');  // a live line rewritten in place
        if (cr != std::string::npos)
            l = l.substr(cr + 1);
        std::smatch m;
        if (std::regex_match(l, m, line_re))
            seen[m[1]] = {m[2], m[3]};
    }
    return seen;
}

struct TempDir {
    std::string path;
    TempDir()
    {
        std::string tmpl = BOARDRUN_SCRATCH_DIR "/boardrun-e2e.XXXXXX";
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const std::string& name, const std::string& text = "") const
    {
        std::string p = path + "/" + name;
        if (!text.empty())
            std::ofstream(p) << text;
        return p;
    }
};

std::string read_reports(const std::string& mode, const std::string& file, const std::string& logdir)
{
    Proc p = spawn({"/usr/bin/python3", reports, mode, file, logdir});
    EXPECT_EQ(p.status, 0) << mode << ": " << p.err;
    return p.out;
}

bool has_line(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// --- every scenario's expect lines ------------------------------------------

// One expect line of a scenario: what a station gives a test on its board.
struct Row {
    std::string scenario;
    sim::Expect expect;
};

// Every expect line of every fault scenario (the healthy board's are
// HealthyBoardEveryTestAndItsReports's).
std::vector<Row> fault_rows()
{
    std::vector<Row> rows;
    for (const auto& s : sim::list_scenarios())
        if (s.name != "healthy")
            for (const auto& e : s.expects)
                rows.push_back({s.name, e});
    return rows;
}

// The summary's last line, from the verdicts expected.
std::string format_counts(size_t tests, std::map<std::string, int> v)
{
    return "\n" + std::to_string(tests) + " tests: " + std::to_string(v["pass"]) + " passed, " +
           std::to_string(v["fail"]) + " failed, " + std::to_string(v["error"]) + " errors, " +
           std::to_string(v["skip"]) + " skipped, " + std::to_string(v["operator"]) + " for the operator\n";
}

// The healthy board, all tests in one run.
std::map<std::string, Seen> healthy_expects()
{
    std::map<std::string, Seen> seen;
    for (const auto& e : sim::load_scenario("healthy").expects)
        seen[e.test] = {e.verdict, e.reason};
    return seen;
}

void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.scenario << " " << r.expect.test << " -> " << r.expect.verdict;
}

class ScenarioVerdict : public ::testing::TestWithParam<Row> {};

TEST_P(ScenarioVerdict, AsTheScenarioSays)
{
    const Row& row = GetParam();
    const sim::Expect& want = row.expect;
    SCOPED_TRACE(want.where);
    Proc p = on_board(row.scenario, {want.test});
    auto seen = results(p.out);
    ASSERT_EQ(seen.count(want.test), 1u) << p.out << p.err;
    EXPECT_EQ(seen[want.test].verdict, want.verdict) << seen[want.test].reason;
    EXPECT_EQ(seen[want.test].reason.rfind(want.reason, 0), 0u) << seen[want.test].reason;
    bool bad = want.verdict == "fail" || want.verdict == "error";
    EXPECT_EQ(p.status, bad ? 1 : 0) << p.err;
}

std::string row_name(const ::testing::TestParamInfo<Row>& info)
{
    std::string n = info.param.scenario + "_" + info.param.expect.test;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Boardrun, ScenarioVerdict, ::testing::ValuesIn(fault_rows()), row_name);

TEST(BoardrunScenarios, EveryScenarioSaysWhatAStationGivesIt)
{
    Proc p = spawn({BOARDSIM_EXE, "--list"});
    ASSERT_EQ(p.status, 0);
    std::istringstream in(p.out);
    int scenarios = 0;
    for (std::string l; std::getline(in, l) && !l.empty(); ++scenarios) {
        std::string name = l.substr(0, l.find(' '));
        EXPECT_FALSE(sim::load_scenario(name).expects.empty()) << "scenario " << name << " has no expect line";
    }
    EXPECT_GT(scenarios, 1) << p.out;
}

// --- the healthy board and the reports -----------------------------------

TEST(BoardrunOnSimulatedBoard, HealthyBoardEveryTestAndItsReports)
{
    TempDir dir;
    std::string junit = dir.file("run.xml"), tap = dir.file("run.tap"), logs = dir.path + "/logs";
    // The station's run as the README shows it: JUnit on standard output,
    // the live lines and the summary on standard error.
    Proc p = on_board("healthy", {"--junit", "-", "--tap", tap, "--log-dir", logs, "--board-id", "B-0017"});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    std::ofstream(junit) << p.out;
    EXPECT_EQ(p.out.rfind("<?xml", 0), 0u) << p.out;
    auto seen = results(p.err);
    const auto healthy = healthy_expects();
    EXPECT_EQ(seen.size(), healthy.size()) << p.err;
    std::map<std::string, int> verdicts;
    for (const auto& kv : healthy) {
        EXPECT_EQ(seen[kv.first].verdict, kv.second.verdict) << kv.first;
        EXPECT_EQ(seen[kv.first].reason.rfind(kv.second.reason, 0), 0u) << kv.first << ": " << seen[kv.first].reason;
        ++verdicts[kv.second.verdict];
    }
    // The closing count line, by the healthy board's expect lines (as README says).
    EXPECT_NE(p.err.find(format_counts(healthy.size(), verdicts)), std::string::npos) << p.err;
    EXPECT_EQ(verdicts["fail"] + verdicts["error"], 0) << "a healthy board fails nothing";

    std::string j = read_reports("junit", junit, logs);
    EXPECT_TRUE(has_line(j, "suites 1")) << j;
    EXPECT_TRUE(has_line(j, "suite boardtest tests=" + std::to_string(healthy.size()) + " failures=0 errors=0 skipped=" +
                                std::to_string(verdicts["skip"] + verdicts["operator"])))
        << j;
    EXPECT_TRUE(has_line(j, "property board-id=B-0017")) << j;
    EXPECT_TRUE(std::regex_search(j, std::regex("\nproperty start-time=20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9:]{8}Z\n")))
        << j;
    EXPECT_TRUE(std::regex_search(j, std::regex("\nproperty host=[^\n]+\n"))) << j;
    for (const auto& kv : healthy) {
        // Every byte of the test's output, as the XML reader gets it back.
        EXPECT_TRUE(has_line(j, "out " + kv.first + " same same")) << kv.first << "\n" << j;
        std::ifstream log(logs + "/" + kv.first + ".out");
        std::string first;
        std::getline(log, first);
        EXPECT_EQ(first.rfind("[", 0), 0u) << kv.first << ": " << first;
    }
    EXPECT_TRUE(std::regex_search(j, std::regex("\ncase GPS passed time=[0-9.]+ "))) << j;
    EXPECT_TRUE(std::regex_search(j, std::regex("\ncase LED skipped time=[0-9.]+ type= message=needs the operator: Did the LEDs light red, then blue, then orange\\?\n")))
        << j;

    for (const char* mode : {"tap", "tap13"}) {
        std::string t = read_reports(mode, tap, logs);
        int ok = 0;
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);)
            ok += l.rfind("test ", 0) == 0 && l.find(" ok ") != std::string::npos;
        EXPECT_EQ(ok, static_cast<int>(healthy.size())) << mode << "\n" << t;
        EXPECT_EQ(t.find("unknown"), std::string::npos) << t;
        EXPECT_TRUE(has_line(t, "test 7 ok NORFLASH skip=banners only: nothing to check")) << t;
        EXPECT_TRUE(has_line(t, "test 13 ok GPS")) << t;
    }
    EXPECT_TRUE(has_line(read_reports("tap", tap, logs), "version 13"));
    EXPECT_TRUE(has_line(read_reports("tap13", tap, logs), "parse-errors 0"));
    // prove itself, on the file as it is.
    EXPECT_EQ(read_reports("prove", tap, ""), "Result: PASS\n");
}

TEST(BoardrunOnSimulatedBoard, FailuresInTheReports)
{
    TempDir dir;
    std::string junit = dir.file("run.xml"), tap = dir.file("run.tap"), logs = dir.path + "/logs";
    Proc p = on_board("battery-zero", {"--junit", junit, "--tap", tap, "--log-dir", logs, "AUDIO", "BATTERY"});
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    std::string j = read_reports("junit", junit, logs);
    EXPECT_TRUE(has_line(j, "suite boardtest tests=2 failures=1 errors=0 skipped=1")) << j;
    EXPECT_TRUE(std::regex_search(j, std::regex("\ncase BATTERY failure time=[0-9.]+ type=fail message=battery voltage reads 0\n")))
        << j;
    EXPECT_TRUE(has_line(j, "out BATTERY same same")) << j;
    // The failure's stable label, for a station's records.
    EXPECT_TRUE(std::regex_search(j, std::regex("\ndetail BATTERY label battery\\.zero, limit 10 s, exit status 0\n")))
        << j;
    for (const char* mode : {"tap", "tap13"}) {
        std::string t = read_reports(mode, tap, logs);
        EXPECT_TRUE(has_line(t, "test 2 not-ok BATTERY")) << mode << "\n" << t;
        // The raw output comes back from the YAML diagnostics byte for byte.
        EXPECT_NE(t.find("\nyaml 2 "), std::string::npos) << t;
        EXPECT_NE(t.find("message=battery voltage reads 0 type=fail"), std::string::npos) << t;
        EXPECT_NE(t.find("type=fail label=battery.zero "), std::string::npos) << t;
        EXPECT_NE(t.find(" output same same\n"), std::string::npos) << t;
    }
    EXPECT_EQ(read_reports("prove", tap, ""), "Result: FAIL\n");
}

// --- limits ---------------------------------------------------------------

// A station's own band for the battery, on its plan line: the healthy
// board's 4012 mV is outside 4100-4500, and the failure carries its label.
TEST(BoardrunOnSimulatedBoard, PlanSetsTheBatteryBand)
{
    TempDir dir;
    std::string plan = dir.file("station.plan", "BATTERY band=4100-4500  # a fresh cell\nBATTERY\n");
    std::string tap = dir.file("run.tap");
    Proc p = on_board("healthy", {"--plan", plan, "--tap", tap});
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    EXPECT_NE(p.out.find("] BATTERY  fail      "), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("  [BATTERY] 4012 V outside 4100-4500 mV\n"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("  [BATTERY] 4012 V\n"), std::string::npos) << "the record's band on the next line";
    std::string t = read_reports("tap", tap, "");
    EXPECT_NE(t.find("yaml 1 message=[BATTERY] 4012 V outside 4100-4500 mV type=fail label=battery.out-of-band "),
              std::string::npos)
        << t;
}

TEST(BoardrunOnSimulatedBoard, PastItsLimitKeepsItsOutput)
{
    TempDir dir;
    // A 911 key that nobody presses: KEY911 waits for ever.
    std::string scenario = dir.file("idle-key.board",
                                    "describe \"911 key never pressed\"\ninclude healthy\n"
                                    "node /dev/input/event0 evdev-key code=169 delay=3600000\n");
    std::string junit = dir.file("run.xml"), tap = dir.file("run.tap"), logs = dir.path + "/logs";
    Proc p = on_board(scenario, {"--limit", "KEY911=1", "--junit", junit, "--tap", tap, "--log-dir", logs,
                                 "KEY911", "AUDIO"});
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    auto seen = results(p.out);
    EXPECT_EQ(seen["KEY911"].verdict, "error");
    EXPECT_EQ(seen["KEY911"].reason, "past its limit of 1 s: [KEY911] Waiting For Key Press");
    EXPECT_EQ(seen["AUDIO"].verdict, "skip") << "the run goes on after a test past its limit";
    std::ifstream log(logs + "/KEY911.out");
    std::stringstream kept;
    kept << log.rdbuf();
    // Printed line by line to the terminal, so nothing is lost by the kill.
    EXPECT_EQ(kept.str(), "[KEY911] start test\n[KEY911] Waiting For Key Press\n");
    std::string j = read_reports("junit", junit, logs);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(j, m, std::regex("\ncase KEY911 error time=([0-9.]+) type=timeout message=past its limit of 1 s")))
        << j;
    EXPECT_GE(std::stod(m[1]), 1.0);  // not ended before its limit
    EXPECT_TRUE(has_line(j, "out KEY911 same same")) << j;
    for (const char* mode : {"tap", "tap13"}) {
        std::string t = read_reports(mode, tap, logs);
        EXPECT_TRUE(has_line(t, "test 1 not-ok KEY911")) << t;
        EXPECT_NE(t.find("type=timeout"), std::string::npos) << t;
        EXPECT_NE(t.find(" output same same\n"), std::string::npos) << t;
    }
}

// --- the operator -----------------------------------------------------------

// What boardrun (on the host, with the stand-in boardtest on the healthy
// board) showed on a terminal of its own, answering each prompt of the
// script in turn.
struct Conversation {
    std::string seen;
    size_t answered = 0;
    int status = -1;
    std::chrono::steady_clock::time_point last_answer;
};

Conversation converse(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& script)
{
    Conversation c;
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return c;
    if (pid == 0) {
        setenv("BOARDSIM", BOARDSIM_EXE, 1);
        setenv("BOARDSIM_SCENARIO", "healthy", 1);
        std::vector<char*> argv{const_cast<char*>(BOARDRUN_EXE), const_cast<char*>("--boardtest"),
                                const_cast<char*>(wrapper.c_str()), const_cast<char*>("--ask")};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    size_t answered_at = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120)) {
        pollfd pf{master, POLLIN, 0};
        if (poll(&pf, 1, 1000) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            c.seen.append(buf, static_cast<size_t>(n));
        }
        if (c.answered < script.size() && c.seen.find(script[c.answered].first, answered_at) != std::string::npos) {
            const auto& [prompt, answer] = script[c.answered];
            answered_at = c.seen.find(prompt, answered_at) + prompt.size();
            if (write(master, answer.data(), answer.size()) <= 0)
                break;
            c.last_answer = std::chrono::steady_clock::now();
            ++c.answered;
        }
    }
    int status;
    waitpid(pid, &status, 0);
    close(master);
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

TEST(BoardrunOnSimulatedBoard, AsksTheOperatorOnItsTerminal)
{
    // Answers: yes to the first question, something else and then no to
    // the second, nothing to the third.
    Conversation c = converse({"--answer-limit", "2", "BACKLIGHT", "GSM", "AUDIO", "DIAL"},
                              {
                                  {"BACKLIGHT: Is the backlight on, as bright as the brightness line says? [y/n] ", "y\n"},
                                  {"GSM: Is the GSM firmware version shown the expected one? [y/n] ", "maybe\n"},
                                  {"please answer y or n: ", "n\n"},
                              });
    const std::string& seen = c.seen;
    EXPECT_EQ(c.answered, 3u) << seen;
    EXPECT_EQ(c.status, 1) << seen;
    EXPECT_NE(seen.find("DIAL: Did the dial-out call go through? [y/n] "), std::string::npos) << seen;
    auto r = results(seen);
    EXPECT_EQ(r["BACKLIGHT"].verdict, "pass") << seen;
    EXPECT_EQ(r["BACKLIGHT"].reason, "confirmed by the operator");
    EXPECT_EQ(r["GSM"].verdict, "fail");
    EXPECT_EQ(r["GSM"].reason, "not confirmed by the operator: Is the GSM firmware version shown the expected one?");
    EXPECT_EQ(r["AUDIO"].verdict, "skip");
    // Nobody answered DIAL: the board was not judged, an error.
    EXPECT_EQ(r["DIAL"].verdict, "error");
    EXPECT_EQ(r["DIAL"].reason, "no answer within 2 s: Did the dial-out call go through?");
    // What the operator judges is on the terminal before each question:
    // the modem's firmware version before GSM's.
    size_t version = seen.find("    +CGMR: BSMODEM_V1.0.3 2009-08-13");
    size_t question = seen.find("GSM: Is the GSM firmware version shown the expected one? [y/n] ");
    EXPECT_NE(version, std::string::npos) << seen;
    EXPECT_LT(version, question) << seen;
    EXPECT_LT(seen.find("GSM printed:"), version) << seen;
}

// RTC's two times, shown before its question (indented, as printed).
TEST(BoardrunOnSimulatedBoard, ShowsTheOutputBeforeTheQuestion)
{
    Conversation c = converse({"RTC"}, {{"RTC: Did the clock show its write time, then a read time about 2 s later? "
                                         "[y/n] ",
                                         "y\n"}});
    const std::string& seen = c.seen;
    EXPECT_EQ(c.status, 0) << seen;
    size_t question = seen.find("RTC: Did the clock show");
    for (const char* line : {"    [RTC] start test", "    [RTC] write : ", "    [RTC] read : ", "    [RTC] end test"}) {
        size_t at = seen.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << seen;
        EXPECT_LT(at, question) << line << "\n" << seen;
    }
}

// Ctrl-D at the question is "no answer: end of input"; Ctrl-C interrupts
// the run (the tests after it are reported as not run), at once.
TEST(BoardrunOnSimulatedBoard, InterruptedQuestionInterruptsTheRun)
{
    TempDir dir;
    std::string tap = dir.file("r.tap");
    Conversation c = converse({"--tap", tap, "BACKLIGHT", "GSM", "AUDIO"},
                              {
                                  {"BACKLIGHT: Is the backlight on, as bright as the brightness line says? [y/n] ", "\x04"},
                                  {"GSM: Is the GSM firmware version shown the expected one? [y/n] ", "\x03"},
                              });
    const std::string& seen = c.seen;
    EXPECT_EQ(c.answered, 2u) << seen;
    EXPECT_LT(std::chrono::steady_clock::now() - c.last_answer, std::chrono::seconds(20)) << seen;
    EXPECT_EQ(c.status, 1) << seen;
    auto r = results(seen);
    EXPECT_EQ(r["BACKLIGHT"].verdict, "error") << seen;
    EXPECT_EQ(r["BACKLIGHT"].reason, "no answer: end of input: Is the backlight on, as bright as the brightness line says?");
    EXPECT_EQ(r["GSM"].verdict, "error") << seen;
    EXPECT_EQ(r["GSM"].reason,
              "interrupted by SIGINT before the operator answered: Is the GSM firmware version shown the expected one?");
    EXPECT_EQ(r.count("AUDIO"), 0u) << seen;
    EXPECT_NE(seen.find("1 test not run: interrupted by SIGINT"), std::string::npos) << seen;
    EXPECT_TRUE(has_line(read_reports("tap", tap, ""), "bail interrupted by SIGINT"));
}

// --- boardsim --exec ------------------------------------------------------------

TEST(BoardsimExec, RunsAProgramOnTheBoardWithBoardtestOnPath)
{
    Proc p = spawn({BOARDSIM_EXE, "--scenario", "battery-zero", "--exec", "/bin/sh", "--", "-c",
                    "boardtest BATTERY; echo; exit 7"});
    EXPECT_EQ(p.status, 7) << p.err;
    EXPECT_EQ(p.out, "[BATTERY] start test\n[BATTERY] 0 V : Fail[BATTERY] end test\n\n") << p.err;
    // A bare name is looked up on the host's PATH; after -- every word is
    // the program's.
    Proc args = spawn({BOARDSIM_EXE, "--exec", "sh", "--", "-c", "echo \"$#\" \"$1\"", "x", "--limit"});
    EXPECT_EQ(args.status, 0) << args.err;
    EXPECT_EQ(args.out, "1 --limit\n");
    Proc none = spawn({BOARDSIM_EXE, "--exec", "no-such-program"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "boardsim: --exec: no program no-such-program\n");
}

// --- --via and --overlap -----------------------------------------------------

// The host's PATH with the build's boardtest on it, for `boardsim --exec
// boardtest` (the far side's boardtest, found on its PATH).
std::map<std::string, std::string> boardtest_on_path()
{
    return {{"PATH", fs::path(BOARDRUN_EXE).parent_path().string() + ":" + std::getenv("PATH")}};
}

// boardrun at the "station" (the host) reaches boardtest on the board
// through a command, as it would through ssh; a word with a blank in
// quotes stays one word.
TEST(BoardrunVia, EachTestRunsThroughThePrefix)
{
    TempDir dir;
    std::string via = std::string("'") + BOARDSIM_EXE + "' --scenario \"battery-zero\" --exec";
    Proc p = spawn({BOARDRUN_EXE, "--via", via, "--log-dir", dir.path, "AUDIO", "BATTERY"}, boardtest_on_path());
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    auto seen = results(p.out);
    EXPECT_EQ(seen["AUDIO"].verdict, "skip") << p.out;
    EXPECT_EQ(seen["BATTERY"].verdict, "fail") << p.out;
    std::ifstream f(dir.path + "/BATTERY.out");
    std::stringstream out;
    out << f.rdbuf();
    EXPECT_EQ(out.str(), "[BATTERY] start test\n[BATTERY] 0 V : Fail[BATTERY] end test\n");
    // A prefix that cannot be started: that test is an error, the run goes on.
    Proc none = spawn({BOARDRUN_EXE, "--via", "no-such-command -x", "AUDIO"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(has_line(none.out, "1 tests: 0 passed, 0 failed, 1 errors, 0 skipped, 0 for the operator")) << none.out;
}

// GPS judges itself and runs beside the tests after it; the lines stay in
// plan order and every test's output stays its own.
TEST(BoardrunOverlap, GpsRunsBesideTheOthersInPlanOrder)
{
    TempDir dir;
    std::string via = std::string(BOARDSIM_EXE) + " --scenario healthy --exec";
    auto t0 = std::chrono::steady_clock::now();
    Proc p = spawn({BOARDRUN_EXE, "--via", via, "--overlap", "--log-dir", dir.path, "GPS", "LED", "VIBRATOR",
                    "AUDIO"},
                   boardtest_on_path());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    std::vector<std::string> order;
    std::istringstream lines(p.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("[", 0) == 0 && line.find("/4] ") != std::string::npos)
            order.push_back(line.substr(line.find("] ") + 2, line.find(' ', line.find("] ") + 2) - line.find("] ") - 2));
    EXPECT_EQ(order, (std::vector<std::string>{"GPS", "LED", "VIBRATOR", "AUDIO"})) << p.out;
    auto seen = results(p.out);
    EXPECT_EQ(seen["GPS"].verdict, "pass") << p.out;
    const std::vector<std::string> names = {"GPS", "LED", "VIBRATOR", "AUDIO"};
    for (const auto& name : names) {
        std::ifstream f(dir.path + "/" + name + ".out");
        std::stringstream out;
        out << f.rdbuf();
        EXPECT_EQ(out.str().rfind("[" + name + "] start test\n", 0), 0u) << out.str();
        for (const auto& other : names) {
            if (other != name) {
                EXPECT_EQ(out.str().find("[" + other + "]"), std::string::npos) << name << ": " << out.str();
            }
        }
    }
    // LED (3 s) and VIBRATOR (2 s) each wait as described, whatever runs beside.
    EXPECT_GE(took, 5.0);
}

// --- usage and set-up errors ------------------------------------------------

TEST(BoardrunUsage, BadOptionsAndPlansStopBeforeAnyTest)
{
    TempDir dir;
    std::string bad_limit = dir.file("limit.plan", "GPS\nKEY911 soon\n");
    std::string bad_name = dir.file("name.plan", "# station 3\nGPS\nGPX 30\n");
    std::string too_many = dir.file("words.plan", "GPS 30 40\n");
    std::string empty = dir.file("empty.plan", "# nothing\n\n");
    std::string good = dir.file("good.plan", "AUDIO\n");
    std::string band_gps = dir.file("band.plan", "BATTERY band=1-2\nGPS band=1-2\n");
    std::string big = dir.file("big.plan", std::string(1 << 20, '#') + "\nAUDIO\n");
    std::string nul = dir.path + "/nul.plan";
    std::ofstream(nul) << std::string("AUDIO\nBATTERY\0junk\n", 20);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--frobnicate"}, "boardrun: unknown option --frobnicate"},
        {{"GPX"}, "boardrun: unknown test name 'GPX'"},
        {{"gps"}, "boardrun: unknown test name 'gps'"},
        {{"--plan", bad_limit}, "boardrun: " + bad_limit + ":2: 'soon' is not a positive number of seconds"},
        {{"--plan", bad_name}, "boardrun: " + bad_name + ":3: unknown test name 'GPX'"},
        {{"--plan", too_many}, "boardrun: " + too_many + ":1: expected NAME [SECONDS], got 'GPS 30 40'"},
        {{"--plan", empty}, "boardrun: " + empty + ": no test in the plan"},
        {{"--plan", dir.path + "/none.plan"}, "boardrun: cannot read plan " + dir.path + "/none.plan: No such file or directory"},
        {{"--plan", good, "GPS"}, "boardrun: give test names or --plan, not both"},
        {{"--plan", band_gps}, "boardrun: " + band_gps + ":2: GPS has no reading to hold to a band"},
        {{"--limit", "GPX=3"}, "boardrun: --limit: unknown test name 'GPX'"},
        {{"--limit", "GPS"}, "boardrun: --limit needs NAME=SECONDS, not 'GPS'"},
        {{"--tap"}, "boardrun: option --tap needs a value"},
        {{"--tap", "-", "--junit", "-"}, "boardrun: only one report can go to standard output"},
        {{"--tap", dir.path + "/no/such/dir/r.tap", "AUDIO"},
         "boardrun: cannot write " + dir.path + "/no/such/dir/r.tap: No such file or directory"},
        {{"--tap", dir.path, "AUDIO"}, "boardrun: cannot write " + dir.path + ": Is a directory"},
        // A missing or empty value, and limits that are not decimal seconds
        // up to a day.
        {{"--tap", "--junit", "r.xml", "AUDIO"}, "boardrun: option --tap needs a value"},
        {{"--tap", "", "AUDIO"}, "boardrun: option --tap needs a file name, not ''"},
        {{"--plan", ""}, "boardrun: option --plan needs a file name, not ''"},
        {{"--limit", "GPS=1e308", "GPS"}, "boardrun: --limit GPS: '1e308' is not a positive number of seconds"},
        {{"--limit", "GPS=0x10", "GPS"}, "boardrun: --limit GPS: '0x10' is not a positive number of seconds"},
        {{"--limit", "GPS=100000", "GPS"}, "boardrun: --limit GPS: '100000' is more than 86400 seconds (a day)"},
        // Plans: capped, no NUL, names shown escaped.
        {{"--plan", "/dev/zero"}, "boardrun: plan /dev/zero is larger than 1 MiB"},
        {{"--plan", big}, "boardrun: plan " + big + " is larger than 1 MiB"},
        {{"--plan", nul}, "boardrun: " + nul + ":2: a NUL byte in the line"},
        {{"GP\x1b[2JX"}, "boardrun: unknown test name 'GP\\x1b[2JX'"},
    };
    for (const auto& c : cases) {
        Proc p = boardrun("healthy", c.first);
        EXPECT_EQ(p.status, 2) << c.second;
        EXPECT_EQ(p.err, c.second + "\n");
        EXPECT_EQ(p.out, "") << c.second;
    }
    Proc missing = spawn({BOARDRUN_EXE, "--boardtest", dir.path + "/boardtest", "AUDIO"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "boardrun: boardtest not found: " + dir.path + "/boardtest\n");
}

TEST(BoardrunUsage, FindsBoardtestBesideItselfElseOnPath)
{
    TempDir dir;
    std::string lone = dir.path + "/boardrun";
    fs::copy_file(BOARDRUN_EXE, lone);
    fs::permissions(lone, fs::perms::owner_all);
    Proc none = spawn({lone, "AUDIO"}, {{"PATH", dir.path + "/nothing"}});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "boardrun: boardtest not found beside " + dir.path + " or on PATH (use --boardtest PATH)\n");
    // On PATH: the stand-in, named boardtest.
    fs::create_directory(dir.path + "/bin");
    fs::create_symlink(wrapper, dir.path + "/bin/boardtest");
    auto env = board_env("healthy");
    env["PATH"] = dir.path + "/bin:/usr/bin:/bin";
    Proc found = spawn({lone, "AUDIO"}, env);
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(results(found.out)["AUDIO"].verdict, "skip") << found.out;
}

} // namespace

// --- hostile use: floods, closed descriptors, interruptions, shared files --
//
// These run boardrun with a stand-in boardtest (a shell script written per
// test), as check/boardrun_smoke.sh does: a flood, a closed standard output
// or a test that never ends is the test's own doing, not the board's.

namespace {

// A stand-in boardtest: AUDIO prints its banners, BATTERY passes; `cases`
// adds or overrides "NAME) commands ;;" lines of its case statement.
std::string standin(const TempDir& dir, const std::string& cases = "")
{
    std::string path = dir.file("boardtest",
                                "#!/bin/sh\ncase $1 in\n" + cases +
                                    "\nAUDIO) echo '[AUDIO] start test'; echo '[AUDIO] end test' ;;\n"
                                    "BATTERY) printf '[BATTERY] start test\\n[BATTERY] 4012 V\\n[BATTERY] end test\\n' ;;\n"
                                    "esac\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The files in a directory, by name.
std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Whatever a test prints, boardrun keeps its head and tail with a marked
// cut (and --log-dir everything, streamed): under a 128 MiB address-space
// limit a 150 MB flood on standard error is judged and reported.  An
// AddressSanitizer build reserves terabytes of shadow address space, so
// there only the reports' bounds are checked.
TEST(BoardrunFaults, FloodKeepsHeadAndTailWithinBoundedMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    const std::string address_space_limit;
#else
    const std::string address_space_limit = "ulimit -v 131072; ";
#endif
    TempDir dir;
    std::string bt = standin(dir, "GPS) echo '[GPS] start test'; yes flood | head -c 150000000 >&2; "
                                  "echo '[GPS] end test' ;;");
    std::string tap = dir.file("r.tap"), junit = dir.file("r.xml"), logs = dir.path + "/logs";
    Proc p = spawn({"/bin/sh", "-c", address_space_limit + "exec \"$@\"", "sh", BOARDRUN_EXE, "--boardtest", bt,
                    "--tap", tap, "--junit", junit, "--log-dir", logs, "GPS", "AUDIO"});
    EXPECT_EQ(p.status, 1) << p.err;  // GPS fails: no signal line
    EXPECT_EQ(results(p.out)["AUDIO"].verdict, "skip") << p.out << p.err;
    EXPECT_EQ(fs::file_size(logs + "/GPS.err"), 150000000u);
    std::string cut = "[boardrun: " + std::to_string(150000000 - 2 * 65536) + " bytes left out here]";
    std::string x = slurp(junit), t = slurp(tap);
    EXPECT_NE(x.find(cut), std::string::npos);
    EXPECT_NE(t.find(cut), std::string::npos);
    EXPECT_LT(x.size() + t.size(), 2u << 20);
    EXPECT_TRUE(has_line(read_reports("junit", junit, ""), "suite boardtest tests=2 failures=1 errors=0 skipped=1"));
}

// A report takes its place only when the run is over: a set-up error or a
// kill leaves the earlier one as it was, and no stray file beside it.
TEST(BoardrunFaults, EarlierReportSurvivesSetUpErrorAndKill)
{
    TempDir dir;
    std::string bt = standin(dir, "KEY911) echo '[KEY911] start test'; exec sleep 30 ;;");
    std::string tap = dir.file("keep.tap", "earlier\n"), junit = dir.file("keep.xml", "earlier\n");
    // No terminal for --ask (a new session has none).
    Proc setup = spawn({"/usr/bin/setsid", BOARDRUN_EXE, "--boardtest", bt, "--ask", "--tap", tap, "--junit",
                        junit, "AUDIO"});
    EXPECT_EQ(setup.status, 2) << setup.err;
    EXPECT_EQ(setup.err.rfind("boardrun: --ask needs a terminal: /dev/tty: ", 0), 0u) << setup.err;
    Proc killed = spawn({BOARDRUN_EXE, "--boardtest", bt, "--tap", tap, "--junit", junit, "AUDIO", "KEY911"}, {},
                        SIGKILL, 1.0);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_EQ(slurp(tap), "earlier\n");
    EXPECT_EQ(slurp(junit), "earlier\n");
    std::set<std::string> after = names_in(dir.path);
    after.erase("boardtest");
    // A killed run may leave its unfinished report under a hidden name;
    // the set-up error leaves nothing.
    for (const auto& n : after)
        EXPECT_TRUE(n == "keep.tap" || n == "keep.xml" || n.rfind(".keep.", 0) == 0) << n;
    Proc done = spawn({BOARDRUN_EXE, "--boardtest", bt, "--tap", tap, "AUDIO"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(slurp(tap).rfind("TAP version 13\n1..1\n", 0), 0u);
}

// With standard output or error closed, no report takes its descriptor.
TEST(BoardrunFaults, ClosedStandardDescriptorsTakeNoReport)
{
    const std::pair<const char*, const char*> cases[] = {
        {">&-", "--junit"}, {">&-", "--tap"}, {"2>&-", "--junit"}, {"<&- >&- 2>&-", "--tap"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string bt = standin(dir);
        std::string report = dir.file("r");
        Proc p = spawn({"/bin/sh", "-c", std::string("exec \"$@\" ") + c.first, "sh", BOARDRUN_EXE, "--boardtest", bt,
                        c.second, report, "AUDIO", "BATTERY"});
        EXPECT_EQ(p.status, 0) << c.first << " " << c.second << ": " << p.err;
        std::string r = slurp(report);
        if (std::string(c.second) == "--junit") {
            EXPECT_TRUE(has_line(read_reports("junit", report, ""), "suite boardtest tests=2 failures=0 errors=0 skipped=1"))
                << c.first << "\n" << r;
        } else {
            EXPECT_EQ(read_reports("prove", report, ""), "Result: PASS\n") << c.first << "\n" << r;
        }
        EXPECT_EQ(r.find("passed"), std::string::npos) << c.first << ": the summary went into the report\n" << r;
    }
}

// A run cut short by a signal reports the tests it never ran: TAP bails
// out under the plan as planned, JUnit has an error for each.
TEST(BoardrunFaults, RunCutShortReportsTheUnrunTests)
{
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [sig, name] : signals) {
        TempDir dir;
        std::string bt = standin(dir, "KEY911) echo '[KEY911] start test'; exec sleep 30 ;;");
        std::string tap = dir.file("r.tap"), junit = dir.file("r.xml");
        Proc p = spawn({BOARDRUN_EXE, "--boardtest", bt, "--tap", tap, "--junit", junit, "AUDIO", "KEY911", "AUDIO",
                        "BATTERY"},
                       {}, sig, 1.5);
        std::string why = std::string("interrupted by ") + name;
        EXPECT_EQ(p.status, 1) << name << p.err;
        EXPECT_EQ(results(p.out)["KEY911"].reason, "interrupted: [KEY911] start test") << p.out;
        EXPECT_TRUE(has_line(p.out, "2 tests not run: " + why)) << p.out;
        std::string t = read_reports("tap", tap, "");
        EXPECT_TRUE(has_line(t, "plan 1..4")) << t;
        EXPECT_TRUE(has_line(t, "bail " + why)) << t;
        EXPECT_TRUE(has_line(read_reports("tap13", tap, ""), "bail " + why));
        EXPECT_TRUE(has_line(read_reports("prove", tap, ""), "Result: FAIL"));
        std::string j = read_reports("junit", junit, "");
        EXPECT_TRUE(has_line(j, "suite boardtest tests=4 failures=0 errors=3 skipped=1")) << j;
        EXPECT_TRUE(has_line(j, "case BATTERY error time=0.0 type=not-run message=not run: " + why)) << j;
    }
}

// nohup: a SIGHUP ignored when boardrun starts stays ignored.
TEST(BoardrunFaults, IgnoredHangUpStaysIgnored)
{
    TempDir dir;
    std::string bt = standin(dir, "KEY911) echo '[KEY911] start test'; sleep 2; "
                                  "echo '[KEY911] Key Press Down!! '; echo '[KEY911] end test' ;;");
    Proc p = spawn({"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh", BOARDRUN_EXE, "--boardtest", bt, "KEY911",
                    "AUDIO"},
                   {}, SIGHUP, 1.0);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(results(p.out)["KEY911"].verdict, "pass") << p.out;
    EXPECT_EQ(results(p.out)["AUDIO"].verdict, "skip") << p.out;
}

// Two outputs that are the same file are refused before any test runs.
TEST(BoardrunFaults, SameFileTwiceIsRefused)
{
    TempDir dir;
    std::string bt = standin(dir);
    std::string f = dir.path + "/r.out", old = dir.file("old.out", "earlier\n");
    fs::create_symlink(old, dir.path + "/link.out");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--tap", f, "--junit", f}, "--tap " + f + " and --junit " + f + " are the same file"},
        {{"--tap", f, "--junit", dir.path + "/./r.out"},
         "--tap " + f + " and --junit " + dir.path + "/./r.out are the same file"},
        {{"--tap", old, "--junit", dir.path + "/link.out"},
         "--tap " + old + " and --junit " + dir.path + "/link.out are the same file"},
        {{"--tap", "-", "--junit", "/dev/stdout"}, "--tap - and --junit /dev/stdout are the same file"},
        {{"--junit", "/dev/stdout"}, "--junit /dev/stdout is the same file as the live lines (standard output)"},
    };
    for (const auto& c : cases) {
        Proc p = spawn(with({BOARDRUN_EXE, "--boardtest", bt}, with(c.first, {"AUDIO"})));
        EXPECT_EQ(p.status, 2) << c.second;
        EXPECT_EQ(p.err, "boardrun: " + c.second + "\n");
        EXPECT_EQ(p.out, "");
    }
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(slurp(old), "earlier\n");
}

// A log directory that cannot be written stops the run before it starts.
TEST(BoardrunFaults, UnwritableLogDirIsASetUpError)
{
    TempDir dir;
    std::string bt = standin(dir);
    std::string file = dir.file("plain", "x\n"), ro = dir.path + "/ro";
    fs::create_directory(ro);
    Proc not_dir = spawn({BOARDRUN_EXE, "--boardtest", bt, "--log-dir", file, "AUDIO"});
    EXPECT_EQ(not_dir.status, 2);
    EXPECT_EQ(not_dir.err, "boardrun: cannot write into --log-dir " + file + ": Not a directory\n");
    EXPECT_EQ(not_dir.out, "");
    // A read-only mount of it, in a mount namespace of its own.
    Proc read_only = spawn({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                            "mount --bind -o ro \"$1\" \"$1\" && shift && exec \"$@\"", "sh", ro, BOARDRUN_EXE,
                            "--boardtest", bt, "--log-dir", ro, "AUDIO"});
    EXPECT_EQ(read_only.status, 2) << read_only.err;
    EXPECT_EQ(read_only.err, "boardrun: cannot write into --log-dir " + ro + ": Read-only file system\n");
    EXPECT_EQ(read_only.out, "");
}

// A test inherits no descriptor of boardrun's: not the reports, the logs
// or the JUnit cases kept until the end.
TEST(BoardrunFaults, TestsInheritNoDescriptor)
{
    TempDir dir;
    std::string bt = standin(dir, "SENSOR) echo '[SENSOR] start test'; ls -l /proc/$$/fd >&2; "
                                  "echo '[SENSOR] end test' ;;");
    std::string tap = dir.file("r.tap"), junit = dir.file("r.xml"), logs = dir.path + "/logs";
    Proc p = spawn({BOARDRUN_EXE, "--boardtest", bt, "--tap", tap, "--junit", junit, "--log-dir", logs, "AUDIO",
                    "SENSOR"});
    std::string fds = slurp(logs + "/SENSOR.err");
    EXPECT_NE(fds.find(" 0 -> /dev/pts/"), std::string::npos) << fds;
    // The shell reading the stand-in holds the script itself; nothing else
    // of the scratch directory may be open.
    fds = std::regex_replace(fds, std::regex(bt + "\n"), "\n");
    EXPECT_EQ(fds.find(dir.path), std::string::npos) << fds;
}

// A test that closes its standard output and goes on is not hung up on.
TEST(BoardrunFaults, ClosedStdoutIsNoHangUp)
{
    TempDir dir;
    std::string bt = standin(dir, "BATTERY) printf '[BATTERY] start test\\n[BATTERY] 4012 V\\n[BATTERY] end test\\n'; "
                                  "exec <&- >&-; sleep 1; exit 0 ;;");
    Proc p = spawn({BOARDRUN_EXE, "--boardtest", bt, "BATTERY"});
    EXPECT_EQ(p.status, 0) << p.out;
    auto seen = results(p.out);
    EXPECT_EQ(seen["BATTERY"].verdict, "pass") << p.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(p.out, m, std::regex("BATTERY +pass +([0-9.]+) s"))) << p.out;
    EXPECT_GE(std::stod(m[1]), 1.0);
}

// Control bytes and bytes that are not UTF-8, from a board id or a test's
// output, reach neither the terminal nor a TAP reader raw.
TEST(BoardrunFaults, ForeignBytesAreEscaped)
{
    TempDir dir;
    std::string bt = standin(dir, "VIBRATOR) printf '[VIBRATOR] start test\\n\\033[2J\\377 \\\\xff \\302\\233x\\n'; "
                                  "exit 255 ;;");
    std::string tap = dir.file("r.tap"), junit = dir.file("r.xml"), logs = dir.path + "/logs";
    Proc p = spawn({BOARDRUN_EXE, "--boardtest", bt, "--board-id", "B-\xff\x01\x1b[2J", "--tap", tap, "--junit",
                    junit, "--log-dir", logs, "VIBRATOR"});
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_EQ(results(p.out)["VIBRATOR"].reason,
              "\\x1b[2J\\xff \\xff \\u009bx (exit status 255, no end banner)") << p.out;
    for (char c : p.out)
        EXPECT_TRUE(c == '\n' || (c >= ' ' && c < 0x7f)) << "byte " << int(static_cast<unsigned char>(c)) << " in\n"
                                                          << p.out;
    EXPECT_NE(slurp(tap).find("\n# board B-\\xff\\x01\\x1b[2J\n"), std::string::npos) << slurp(tap);
    EXPECT_TRUE(has_line(read_reports("tap", tap, ""), "test 1 not-ok VIBRATOR"));
    EXPECT_TRUE(has_line(read_reports("tap13", tap, ""), "parse-errors 0"));
    // In JUnit the text \xff and the byte 0xFF stay apart: every byte of the
    // output comes back.
    EXPECT_NE(slurp(junit).find("\\xff \\\\xff"), std::string::npos) << slurp(junit);
    EXPECT_TRUE(has_line(read_reports("junit", junit, logs), "out VIBRATOR same same"));
    EXPECT_TRUE(has_line(read_reports("junit", junit, logs), "property board-id=B-\\xff\\x01\\x1b[2J"));
}

// A 5 MB last line is a reason of one short line, in the per-test line
// and in the summary.
TEST(BoardrunFaults, HugeLastLineIsClipped)
{
    TempDir dir;
    std::string bt = standin(dir, "VIBRATOR) echo '[VIBRATOR] start test'; yes | tr -d '\\n' | head -c 5000000; "
                                  "echo; exit 255 ;;");
    Proc p = spawn({BOARDRUN_EXE, "--boardtest", bt, "VIBRATOR"});
    EXPECT_EQ(p.status, 1);
    ASSERT_LT(p.out.size(), 2000u);  // (a regex over megabytes would overflow the stack)
    std::string reason = results(p.out)["VIBRATOR"].reason;
    EXPECT_EQ(reason.rfind("yyy", 0), 0u) << reason;
    EXPECT_NE(reason.find(" [...] "), std::string::npos) << reason;
    EXPECT_EQ(reason.substr(reason.size() - 32), "(exit status 255, no end banner)") << reason;
}

// Logs lost are records lost: a log that cannot be written, from its
// start (a planted link) or midway (a full disk), ends the run with 2 and
// the true reason; the run itself goes on and its reports are written.
TEST(BoardrunFaults, LostLogsEndWithStatusTwo)
{
    TempDir dir;
    std::string bt = standin(dir, "SENSOR) echo '[SENSOR] start test'; head -c 300000 /dev/zero | tr '\\0' x; "
                                  "echo; echo '[SENSOR] end test' ;;");
    std::string logs = dir.path + "/logs", tap = dir.file("r.tap");
    fs::create_directory(logs);
    std::string victim = dir.file("victim", "kept\n");
    fs::create_symlink(victim, logs + "/AUDIO.out");
    Proc planted = spawn({BOARDRUN_EXE, "--boardtest", bt, "--tap", tap, "--log-dir", logs, "AUDIO", "BATTERY"});
    EXPECT_EQ(planted.status, 2) << planted.err;
    EXPECT_EQ(planted.err, "boardrun: cannot write " + logs + "/AUDIO.out or .err: Too many levels of symbolic links\n"
                           "boardrun: the run's logs are incomplete: " + logs + "\n");
    EXPECT_EQ(slurp(victim), "kept\n");
    EXPECT_NE(slurp(tap).find("ok 2 - BATTERY"), std::string::npos) << slurp(tap);
    EXPECT_EQ(slurp(logs + "/BATTERY.out"), "[BATTERY] start test\n[BATTERY] 4012 V\n[BATTERY] end test\n");

    // A disk of 64 KiB, in a mount namespace of its own.
    std::string small = dir.path + "/small";
    fs::create_directory(small);
    Proc full = spawn({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                       "mount -t tmpfs -o size=64k tmpfs \"$1\" && shift && exec \"$@\"", "sh", small, BOARDRUN_EXE,
                       "--boardtest", bt, "--log-dir", small, "SENSOR", "AUDIO"});
    EXPECT_EQ(full.status, 2) << full.err;
    // The disk stays full: AUDIO's log after it is lost too, and said so.
    EXPECT_EQ(full.err, "boardrun: cannot write " + small + "/SENSOR.out or .err: No space left on device\n"
                        "boardrun: cannot write " + small + "/AUDIO.out or .err: No space left on device\n"
                        "boardrun: the run's logs are incomplete: " + small + "\n");
    EXPECT_NE(full.out.find("AUDIO "), std::string::npos) << full.out;
}

// A report or the records that are one of the logs would replace it, or
// be replaced by it: refused before any test runs, and nothing is touched.
TEST(BoardrunFaults, OutputsThatAreALogAreRefused)
{
    TempDir dir;
    std::string bt = standin(dir);
    std::string logs = dir.path + "/logs";
    fs::create_directory(logs);
    std::string log = dir.file("logs/AUDIO.out", "earlier log\n");
    struct Case {
        const char* option;
        std::string path;
    } cases[] = {{"--junit", log}, {"--tap", logs + "/BATTERY.err"}, {"--results", log}};
    for (const Case& c : cases) {
        Proc p = spawn({BOARDRUN_EXE, "--boardtest", bt, c.option, c.path, "--log-dir", logs, "AUDIO", "BATTERY"});
        EXPECT_EQ(p.status, 2) << c.option << p.err;
        EXPECT_EQ(p.err, "boardrun: " + std::string(c.option) + " " + c.path + " is the same file as the log " + c.path +
                             "\n");
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(slurp(log), "earlier log\n");
    }
}

// --- a fixture: several boards at once, one operator -------------------------

namespace {

// One slot's lines of a fixture's run ("slot-1 [ 1/3] LED ..."), as the
// lines of a run of its own.
std::string slot_lines(const std::string& text, const std::string& slot)
{
    std::string mine;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(slot + " [", 0) == 0)
            mine += l.substr(slot.size() + 1) + "\n";
    return mine;
}

} // namespace

// Three boards in one fixture: each runs the plan through its own
// command, with its own reports and logs; the tests that need the person
// (LED: eyes on the lights) run on one board at a time; a board that
// cannot be reached errs alone, and a failing board fails alone.
TEST(BoardrunFixture, BoardsRunAtOnceEachWithItsReports)
{
    TempDir dir;
    std::string sim = std::string("'") + BOARDSIM_EXE + "' --scenario ";
    std::string fixture = dir.file("fixture", "# the bench's three boards\nslot-1  " + sim + "healthy --exec\nslot-2  " +
                                                  sim + "battery-zero --exec\nslot-3  no-such-command -x\n");
    auto t0 = std::chrono::steady_clock::now();
    Proc p = spawn({BOARDRUN_EXE, "--fixture", fixture, "--board-id", "slot-1=B-1", "--board-id", "slot-2=B-2",
                    "--junit", dir.file("r.xml"), "--tap", dir.file("r.tap"), "--log-dir", dir.file("logs"),
                    "--results", dir.file("records.sqlite"), "LED", "AUDIO", "BATTERY"},
                   boardtest_on_path());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    auto one = results(slot_lines(p.out, "slot-1")), two = results(slot_lines(p.out, "slot-2")),
         three = results(slot_lines(p.out, "slot-3"));
    EXPECT_EQ(one["LED"].verdict, "operator") << p.out;
    EXPECT_EQ(one["BATTERY"].verdict, "pass") << p.out;
    EXPECT_EQ(two["BATTERY"].verdict, "fail") << p.out;
    EXPECT_EQ(three["AUDIO"].verdict, "error") << p.out;
    // Two boards' LEDs (3 s each) one after the other, never together.
    EXPECT_GE(took, 6.0) << p.out;
    struct Want {
        const char* slot;
        const char* suite;
        const char* board;
    } wants[] = {{"slot-1", "suite boardtest tests=3 failures=0 errors=0 skipped=2", "property board-id=B-1"},
                 {"slot-2", "suite boardtest tests=3 failures=1 errors=0 skipped=2", "property board-id=B-2"},
                 {"slot-3", "suite boardtest tests=3 failures=0 errors=3 skipped=0", nullptr}};
    for (const Want& w : wants) {
        std::string logs = dir.file("logs") + "/" + w.slot;
        std::string j = read_reports("junit", dir.file(std::string("r.") + w.slot + ".xml"), logs);
        EXPECT_TRUE(has_line(j, w.suite)) << w.slot << "\n" << j;
        EXPECT_TRUE(has_line(j, std::string("property slot=") + w.slot)) << j;
        if (w.board) {
            EXPECT_TRUE(has_line(j, w.board)) << j;
        }
        EXPECT_TRUE(has_line(read_reports("prove", dir.file(std::string("r.") + w.slot + ".tap"), ""),
                             std::string("Result: ") + (std::string(w.slot) == "slot-1" ? "PASS" : "FAIL")));
    }
    EXPECT_EQ(slurp(dir.file("logs") + "/slot-2/BATTERY.out"),
              "[BATTERY] start test\n[BATTERY] 0 V : Fail[BATTERY] end test\n");
    // Each board's run recorded with its slot.
    Proc h = spawn({BOARDRUN_EXE, "history", "--results", dir.file("records.sqlite"), "--format", "json"});
    ASSERT_EQ(h.status, 0) << h.err;
    static const std::regex run_re(R"re("board_id": "([^"]*)".*"slot": "([^"]*)", "results")re");
    std::set<std::string> runs;  // "BOARD in SLOT"
    for (std::sregex_iterator m(h.out.begin(), h.out.end(), run_re), none; m != none; ++m)
        runs.insert((*m)[1].str() + " in " + (*m)[2].str());
    EXPECT_EQ(runs, (std::set<std::string>{"B-1 in slot-1", "B-2 in slot-2", " in slot-3"})) << h.out;
}

// A stop signal ends every slot's run, each report saying so; options a
// fixture cannot take are refused before any test.
TEST(BoardrunFixture, AStopEndsEverySlotAndBadSetUpsAreRefused)
{
    TempDir dir;
    std::string bt = standin(dir, "KEY911) echo '[KEY911] start test'; exec sleep 30 ;;");
    std::string fixture = dir.file("fixture", "slot-1\nslot-2\n");
    Proc p = spawn({BOARDRUN_EXE, "--boardtest", bt, "--fixture", fixture, "--junit", dir.file("r.xml"), "AUDIO",
                    "BATTERY", "KEY911", "AUDIO"},
                   {}, SIGTERM, 1.5);
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    for (const char* slot : {"slot-1", "slot-2"}) {
        std::string j = read_reports("junit", dir.file(std::string("r.") + slot + ".xml"), "");
        EXPECT_TRUE(has_line(j, "case AUDIO error time=0.0 type=not-run message=not run: interrupted by SIGTERM") ||
                    has_line(j, "case KEY911 error time=0.0 type=not-run message=not run: interrupted by SIGTERM"))
            << slot << "\n" << j;
    }
    struct Refused {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"--fixture", fixture, "--via", "ssh x"},
         "boardrun: give --fixture or --via, not both: the fixture says how to reach each board\n"},
        {{"--fixture", fixture, "--junit", "-"},
         "boardrun: --junit -: with --fixture each slot writes a report of its own; name a file\n"},
        {{"--fixture", fixture, "--board-id", "B-1"}, "boardrun: --board-id B-1: with --fixture, give SLOT=ID\n"},
        {{"--fixture", fixture, "--board-id", "slot-9=B-9"},
         "boardrun: --board-id slot-9=B-9: no slot slot-9 in the fixture\n"},
        {{"--fixture", dir.file("none")}, nullptr},
    };
    for (const Refused& r : refused) {
        std::vector<std::string> args = {BOARDRUN_EXE, "--boardtest", bt};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back("AUDIO");
        Proc q = spawn(args);
        EXPECT_EQ(q.status, 2) << q.out << q.err;
        EXPECT_EQ(q.out, "");
        if (r.message) {
            EXPECT_EQ(q.err, r.message);
        } else {
            EXPECT_EQ(q.err.rfind("boardrun: cannot read fixture ", 0), 0u) << q.err;
        }
    }
}
