// The GPS test on a receiver that replays a captured log, run as an
// engineer runs it: the real boardsim command with a scenario
// (sim/scenarios/gps-replay-*, logs in sim/scenarios/logs/) or with
// --gps-log, exact output and exit status; boardrun's verdict on a
// replayed log; bad logs refused in one line; and how a log is cut into
// bursts.
//
// What each log holds is written in its header; the verdicts below are
// worked out from that by hand.  In line mode the port turns the CR of a
// CR LF into a line end of its own, so a CR LF sentence takes two of the
// signal check's 180 reads and an LF one takes one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "gps_log.h"
#include "gps_receiver.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The logs of the replay scenarios.
std::string logs()
{
    return sim::scenario_dir() + "/logs";
}

const std::string powered = "[GPS] Power on ok ; PMU ldo5=3000\n";
const std::string data_ok = "[GPS] NMEA data receive OK\n";
const std::string started = powered + data_ok + "[GPS] Cold start testing OK\n";
const std::string signal_ok = "[GPS] Signal testing OK\n";
const std::string failed_01 = "[GPS] Cold start testing failed 01\n";

std::string repeat(const std::string& s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

// The sixteen satellites of every cycle of strong-late.log but its last.
const std::string weak16 =
    "PRN= 2, CN: 38\nPRN= 5, CN: 44\nPRN= 7, CN: 29\nPRN= 9, CN: 30\n"
    "PRN= 12, CN: 41\nPRN= 15, CN: 36\nPRN= 18, CN: 22\nPRN= 21, CN: 40\n"
    "PRN= 24, CN: 33\nPRN= 29, CN: 39\nPRN= 31, CN: 18\nPRN= 10, CN: 43\n"
    "PRN= 13, CN: 27\nPRN= 16, CN: 35\nPRN= 20, CN: 25\nPRN= 26, CN: 0\n";
// slow-fix.log's weak cycles: two satellites from the 13th, three from
// the 25th (the first twelve show none).
const std::string slow_two = "PRN= 7, CN: 22\nPRN= 13, CN: 18\n";
const std::string slow_three = "PRN= 7, CN: 35\nPRN= 13, CN: 31\nPRN= 22, CN: 40\n";
// The six of falls-silent.log and of garbage.log's first cycle.
const std::string six =
    "PRN= 4, CN: 31\nPRN= 9, CN: 30\nPRN= 12, CN: 41\nPRN= 15, CN: 36\n"
    "PRN= 21, CN: 40\nPRN= 23, CN: 39\n";
// weak.log's two cycles: PRN 19 untracked, then at 12 dB-Hz.
std::string weak12(const std::string& prn19)
{
    return "PRN= 3, CN: 20\nPRN= 6, CN: 34\nPRN= 8, CN: 44\nPRN= 11, CN: 37\n"
           "PRN= 14, CN: 42\nPRN= 19, CN: " + prn19 + "\nPRN= 22, CN: 31\nPRN= 25, CN: 26\n"
           "PRN= 27, CN: 43\nPRN= 30, CN: 28\nPRN= 32, CN: 15\nPRN= 1, CN: 40\n";
}

struct Outcome {
    std::string out, err;
    int status = -1;
    double seconds = 0;
};

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A scratch directory of the test's own, removed at its end.  It lies in
// the temporary directory, not the build tree: boardsim shortens a long
// file name in its messages, and the messages checked here name these
// files whole, wherever the checkout is.
struct Scratch {
    std::string path;
    Scratch()
    {
        std::string t = (fs::temp_directory_path() / "gps-replay.XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~Scratch() { fs::remove_all(path); }
    std::string write(const std::string& name, const std::string& bytes) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// The real boardsim command with args, standard input from /dev/null,
// standard output and error into files; boardsim's own limit ends a hang.
Outcome boardsim(const std::vector<std::string>& args)
{
    Scratch io;
    std::vector<std::string> words = {BOARDSIM_EXE, "--timeout", "120"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (io.path + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (io.path + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Outcome o;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return o;
    int status = 0;
    waitpid(pid, &status, 0);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = slurp(io.path + "/out");
    o.err = slurp(io.path + "/err");
    return o;
}

// boardsim's standard error without its notes on a board for a static or
// foreign program (devices it leaves out, none of them the GPS's).
std::string without_left_out(const std::string& err)
{
    std::istringstream in(err);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("boardsim: left out: ", 0) != 0)
            out += line + "\n";
    return out;
}

// text with "{dir}" standing for dir.
std::string in_dir(std::string text, const std::string& dir)
{
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at))
        text.replace(at, 5, dir);
    return text;
}

// boardsim's arguments for the GPS test: args (in dir), then GPS.
std::vector<std::string> gps_args(const std::vector<std::string>& args, const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& a : args)
        out.push_back(in_dir(a, dir));
    out.push_back("GPS");
    return out;
}

// A log's sentence: '$', the body, '*', the checksum, the line end given.
std::string sentence(const std::string& body, const std::string& end)
{
    std::string s = sim::nmea_sentence(body);
    return s.substr(0, s.size() - 2) + end;
}

// ---- logs replayed ---------------------------------------------------------

struct ReplayCase {
    const char* name;
    std::vector<std::string> args;   // before GPS; "{dir}" is the scratch directory
    std::string body;                // between the banners
    double min_seconds;
};

void PrintTo(const ReplayCase& c, std::ostream* os)
{
    *os << c.name;
}

// strong-late.log with CR LF line ends: the same ten cycles, so the 180
// reads now end at the first sentence of the tenth.  Without its header:
// the twin is made here, and says nothing of where it came from.
std::string crlf_twin()
{
    std::istringstream lf(slurp(logs() + "/strong-late.log"));
    std::string out;
    for (std::string line; std::getline(lf, line);)
        if (line.rfind("#:", 0) != 0)
            out += line + "\r\n";
    return out;
}

// A log whose first sentence, a GGA padded with X, is `length` bytes with
// its LF; then a cycle with a strong satellite.
std::string long_first(int length)
{
    std::string first = sentence("GPGGA,", "\n");
    std::string body = "GPGGA," + std::string(static_cast<size_t>(length) - first.size(), 'X');
    return sentence(body, "\n") + sentence("GPRMC,120001.00,V,,,,,,,,,,N", "\n") +
           sentence("GPGSV,1,1,02,05,60,083,47,07,12,300,29", "\n");
}

std::string long_first_line(int length)
{
    std::string log = long_first(length);
    return log.substr(0, log.find('\n') + 1);
}

const std::vector<ReplayCase> replay_cases = {
    // Nothing above 44 until the tenth cycle: with LF line ends its fifth
    // GSV group is read 95 sentences in, well within 180 reads.
    {"strong_late", {"--scenario", "gps-replay-strong-late"},
     started + repeat(weak16, 9) + weak16.substr(0, weak16.find("PRN= 15")) + "PRN= 17, CN: 46\n" + signal_ok,
     3},
    // A receiver that takes 40 s: four LF sentences a cycle, so the 37th
    // cycle's GSV, 36 s after the cold start, is the signal check's 147th
    // read (the cold start check took the first RMC): within its 180
    // reads, and the test within GPS's 90 s.
    {"slow_fix", {"--scenario", "gps-replay-slow-fix"},
     started + repeat(slow_two, 12) + repeat(slow_three, 12) + "PRN= 7, CN: 43\nPRN= 13, CN: 46\n" + signal_ok, 38},
    // The same log with CR LF: 180 reads are sentences 2 to 91, the nine
    // weak cycles and the tenth's RMC.  No signal line: the test failed.
    {"strong_late_crlf", {"--gps-log", "{dir}/strong-late-crlf.log"}, started + repeat(weak16, 9), 3},
    // Two weak cycles over and over: the 180 reads take ten cycles.
    {"weak_looped", {"--scenario", "gps-replay-weak"}, started + repeat(weak12("0") + weak12("12"), 5), 10},
    // Two cycles, then 8 s of nothing: the signal check gives up after 5 s
    // (1 s after the stop, 1 s after the start, 1 s of cycles, 5 s).
    {"falls_silent", {"--scenario", "gps-replay-falls-silent"},
     started + six + six + "[GPS] NMEA data receive failed\n", 8},
    // The frames and noise never reach a GSV line; the second cycle's
    // third satellite is strong.
    {"garbage_between_sentences", {"--scenario", "gps-replay-garbage"},
     started + six + "PRN= 4, CN: 31\nPRN= 9, CN: 30\nPRN= 12, CN: 47\n" + signal_ok, 3},
    // The first line after the cold start is judged by its length.
    {"first_line_511", {"--gps-log", "{dir}/first-511.log"}, started + "PRN= 5, CN: 47\n" + signal_ok, 2},
    {"first_line_512", {"--gps-log", "{dir}/first-512.log"},
     powered + data_ok + "Discarding \"" + long_first_line(512) + "\"\n" + failed_01, 2},
};

class GpsReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(GpsReplay, VerdictOfTheLog)
{
    const ReplayCase& c = GetParam();
    Scratch dir;
    dir.write("strong-late-crlf.log", crlf_twin());
    dir.write("first-511.log", long_first(511));
    dir.write("first-512.log", long_first(512));
    ASSERT_EQ(long_first_line(512).size(), 512u);
    Outcome o = boardsim(gps_args(c.args, dir.path));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, e2e::framed("GPS", c.body));
    EXPECT_EQ(without_left_out(o.err), "");
    EXPECT_GE(o.seconds, c.min_seconds);
}

INSTANTIATE_TEST_SUITE_P(GpsReplay, GpsReplay, ::testing::ValuesIn(replay_cases),
                         [](const ::testing::TestParamInfo<ReplayCase>& i) { return i.param.name; });

// The station's runner on a board replaying a log: the verdict a line
// engineer saw, "no satellite above 44 dB-Hz", read back from its JUnit
// report by junitparser.
TEST(GpsReplayStation, BoardrunVerdictOnAReplayedLog)
{
    Scratch dir;
    Outcome o = boardsim({"--gps-log", logs() + "/falls-silent.log", "--exec", BOARDRUN_EXE, "--", "--junit",
                          "-", "GPS"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("\n1 tests: 0 passed, 1 failed, 0 errors"), std::string::npos) << o.err;
    std::string report = dir.write("run.xml", o.out);
    std::vector<std::string> read = {"/usr/bin/python3", BOARDRUN_E2E_DIR "/boardrun_reports.py", "junit", report};
    std::string cmd;
    for (const auto& w : read)
        cmd += "'" + w + "' ";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string seen;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        seen.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(seen.find("suite boardtest tests=1 failures=1 errors=0 skipped=0\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find(" failure time="), std::string::npos) << seen;
    EXPECT_NE(seen.find(" type=fail message=no satellite above 44 dB-Hz\n"), std::string::npos) << seen;
}

// ---- where a log came from ---------------------------------------------------

// A log's header ("#: KEY: VALUE" lines before anything else of it) says
// where it came from; boardsim shows it on standard error before the run,
// and the replay is the same with it or without it.  A "#:" line further
// on is a comment like any other.
TEST(GpsReplaySource, HeaderShownAndNotSent)
{
    Scratch dir;
    const std::string header = "#: receiver: bench unit 3 (simulated)\r\n#: where: line 2, station 4\n"
                               "#:when:2026-05-02\n#: who: boardtest team\n";
    const std::string body = long_first(511);
    const std::string first = long_first_line(511);
    struct Case {
        std::string file, log, note;
    };
    const Case cases[] = {
        {"with-header.log", header + body,
         "boardsim: GPS log {dir}/with-header.log: receiver: bench unit 3 (simulated); where: line 2, "
         "station 4; when: 2026-05-02; who: boardtest team\n"},
        {"after-notes.log", "# notes first\n" + header + body,
         "boardsim: GPS log {dir}/after-notes.log: receiver: bench unit 3 (simulated); where: line 2, "
         "station 4; when: 2026-05-02; who: boardtest team\n"},
        {"none.log", body, ""},
        {"late.log", first + "#: who: nobody\n" + body.substr(first.size()), ""},
    };
    for (const auto& c : cases) {
        dir.write(c.file, c.log);
        Outcome o = boardsim({"--gps-log", dir.path + "/" + c.file, "GPS"});
        EXPECT_EQ(o.status, 0) << c.file << ": " << o.err;
        EXPECT_EQ(o.out, e2e::framed("GPS", started + "PRN= 5, CN: 47\n" + signal_ok)) << c.file;
        EXPECT_EQ(without_left_out(o.err), in_dir(c.note, dir.path)) << c.file;
    }
}

// Every log kept here says where it came from.
TEST(GpsReplaySource, EveryKeptLogHasItsHeader)
{
    for (const auto& e : fs::directory_iterator(logs())) {
        sim::GpsLog log = sim::load_gps_log(e.path().string());
        std::vector<std::string> keys;
        for (const auto& field : log.source) {
            keys.push_back(field.first);
            EXPECT_FALSE(field.second.empty()) << e.path() << ": " << field.first;
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"receiver", "where", "when", "who"})) << e.path();
    }
}

// ---- logs refused ------------------------------------------------------------

struct BadCase {
    const char* name;
    std::vector<std::string> args;   // before GPS; "{dir}" is the scratch directory
    std::string message;             // boardsim's one line, "{dir}" as above
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string receiver = "node /dev/ttySAC1 gps-receiver power=/sys/devices/platform/vexa2-pm-gps.0/power_on ";

const std::vector<BadCase> bad_cases = {
    {"missing", {"--gps-log", "{dir}/none.log"},
     "--gps-log: cannot read GPS log {dir}/none.log: No such file or directory"},
    {"directory", {"--gps-log", "{dir}"}, "--gps-log: GPS log {dir} is not a regular file"},
    {"fifo", {"--gps-log", "{dir}/fifo"}, "--gps-log: GPS log {dir}/fifo is not a regular file"},
    {"device", {"--gps-log", "/dev/zero"}, "--gps-log: GPS log /dev/zero is not a regular file"},
    {"empty", {"--gps-log", "{dir}/empty.log"}, "--gps-log: GPS log {dir}/empty.log is empty"},
    {"over_16_mib", {"--gps-log", "{dir}/big.log"}, "--gps-log: GPS log {dir}/big.log is larger than 16 MiB"},
    {"no_sentence", {"--gps-log", "{dir}/noise.log"}, "--gps-log: GPS log {dir}/noise.log holds no NMEA sentence"},
    {"bad_timing", {"--gps-log", "{dir}/timing.log"},
     "--gps-log: GPS log {dir}/timing.log:5: timing line '#@ 1' wants seconds from the log's start, never fewer "
     "than before"},
    {"no_value", {"--gps-log="}, "--gps-log needs a file (boardsim --help shows the usage)"},
    {"no_receiver", {"--scenario", "{dir}/bare.board", "--gps-log", "{dir}/good.log"},
     "--gps-log: scenario bare has no gps-receiver on /dev/ttySAC1"},
    // A scenario's log lies beside it.
    {"escapes", {"--scenario", "{dir}/sub/up.board"},
     "{dir}/sub/up.board:2: GPS log '../good.log' leads out of the scenario's directory"},
    {"link_out", {"--scenario", "{dir}/sub/link.board"},
     "{dir}/sub/link.board:2: GPS log 'out.log' leads out of the scenario's directory"},
    {"absolute", {"--scenario", "{dir}/sub/absolute.board"},
     "{dir}/sub/absolute.board:2: GPS log '/etc/passwd' must be a path relative to the scenario's directory"},
    {"empty_beside", {"--scenario", "{dir}/sub/empty.board"}, "{dir}/sub/empty.board:2: GPS log {dir}/sub/empty.log is empty"},
    {"loop_maybe", {"--scenario", "{dir}/sub/loop.board"}, "{dir}/sub/loop.board:2: loop= takes yes or no, not 'maybe'"},
};

class GpsReplayBadLog : public ::testing::TestWithParam<BadCase> {};

TEST_P(GpsReplayBadLog, OneLineAndStatus2)
{
    const BadCase& c = GetParam();
    Scratch dir;
    fs::create_directory(dir.path + "/sub");
    std::string good = sentence("GPGGA,120000.00,,,,,0,00,99.99,,,,,,", "\r\n");
    dir.write("good.log", good);
    dir.write("empty.log", "");
    dir.write("sub/empty.log", "");
    ASSERT_EQ(truncate(dir.write("big.log", good).c_str(), sim::gps_log_max_size + 1), 0);
    dir.write("noise.log", "# only a header\r\n\xff\xfe noise without a sentence $ $$ $,\r\n" +
                               sim::ubx_cfg_rst_stop() + "\r\n");
    dir.write("timing.log", "#@ 0\n" + good + "#@ 2\n" + good + "#@ 1\n" + good);
    ASSERT_EQ(mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("../good.log", (dir.path + "/sub/out.log").c_str()), 0);
    dir.write("bare.board", "describe bare\n");
    dir.write("sub/up.board", "include healthy\n" + receiver + "replay=../good.log\n");
    dir.write("sub/link.board", "include healthy\n" + receiver + "replay=out.log\n");
    dir.write("sub/absolute.board", "include healthy\n" + receiver + "replay=/etc/passwd\n");
    dir.write("sub/empty.board", "include healthy\n" + receiver + "replay=empty.log\n");
    dir.write("sub/good.log", good);
    dir.write("sub/loop.board", "include healthy\n" + receiver + "replay=good.log loop=maybe\n");
    std::string message = in_dir(c.message, dir.path);
    Outcome o = boardsim(gps_args(c.args, dir.path));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "boardsim: " + message + "\n");
}

INSTANTIATE_TEST_SUITE_P(GpsReplay, GpsReplayBadLog, ::testing::ValuesIn(bad_cases),
                         [](const ::testing::TestParamInfo<BadCase>& i) { return i.param.name; });

// ---- how a log is cut --------------------------------------------------------

struct CutCase {
    const char* name;
    std::string log;
    std::vector<sim::GpsLog::Burst> bursts;
    milliseconds period;
};

void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string rmc1 = "$GPRMC,1*00\r\n", gsv = "$GPGSV,1,1,00*79\r\n", gga1 = "$GPGGA,1*00\n",
                  rmc2 = "$GPRMC,2*00\n", gga2 = "$GPGGA,2*00\n";
// A UBX frame whose payload holds a line end, a '#' and a cycle's first
// sentence: frame bytes, none of them a comment or a cut.
const std::string tricky = sim::ubx_frame(0x02, 0x10, "\n# $GPRMC,x");

const std::vector<CutCase> cut_cases = {
    {"comments_out_line_ends_kept", "# header\r\n" + rmc1 + "#note\n" + gsv + rmc2,
     {{milliseconds(0), rmc1 + gsv}, {milliseconds(1000), rmc2}}, milliseconds(2000)},
    // The cycle starts with the first of RMC and GGA; the other does not cut.
    {"cycle_of_gga", gga1 + rmc1 + gga2 + rmc2,
     {{milliseconds(0), gga1 + rmc1}, {milliseconds(1000), gga2 + rmc2}}, milliseconds(2000)},
    {"noise_before_and_inside", "noise\n" + rmc1 + "xx" + rmc2 + "#c\n",
     {{milliseconds(0), "noise\n" + rmc1 + "xx"}, {milliseconds(1000), rmc2}}, milliseconds(2000)},
    // A line starts after a line end only: not after a frame.
    {"frame_taken_whole", rmc1 + tricky + "#data\n#c\n" + rmc2,
     {{milliseconds(0), rmc1 + tricky + "#data\n"}, {milliseconds(1000), rmc2}}, milliseconds(2000)},
    {"no_cycle_one_burst", gsv + gsv, {{milliseconds(0), gsv + gsv}}, milliseconds(1000)},
    {"timing_lines", gsv + "#@ 0.5\r\n" + rmc1 + rmc2 + "#@ 2.25\n#@ 7\n" + gsv,
     {{milliseconds(0), gsv},
      {milliseconds(500), rmc1 + rmc2},
      {milliseconds(2250), ""},
      {milliseconds(7000), gsv}},
     milliseconds(8000)},
};

class GpsLogCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(GpsLogCut, BurstsAndTimes)
{
    const CutCase& c = GetParam();
    sim::GpsLog log = sim::parse_gps_log(c.log, "t.log");
    ASSERT_EQ(log.bursts.size(), c.bursts.size());
    for (size_t i = 0; i < c.bursts.size(); ++i) {
        EXPECT_EQ(log.bursts[i].at.count(), c.bursts[i].at.count()) << i;
        EXPECT_EQ(log.bursts[i].bytes, c.bursts[i].bytes) << i;
    }
    EXPECT_EQ(log.period.count(), c.period.count());
}

INSTANTIATE_TEST_SUITE_P(GpsReplay, GpsLogCut, ::testing::ValuesIn(cut_cases),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return i.param.name; });

TEST(GpsLogCutRefused, NoSentenceOrBadTiming)
{
    for (const std::string& log : {std::string("# only comments\n"), std::string("$ $GP, $1\n"), tricky,
                                   "#@ soon\n" + rmc1, "#@ -1\n" + rmc1, "#@ nan\n" + rmc1}) {
        EXPECT_THROW(sim::parse_gps_log(log, "t.log"), std::runtime_error) << sim::printable(log);
    }
}

// The burst the receiver sends is the log's, and the loop begins again.
TEST(GpsReplayModel, BurstsOfTheLogAndTheLoop)
{
    for (bool loop : {false, true}) {
        std::string s = "describe d\ninclude healthy\n" + receiver + "replay=logs/weak.log" +
                        (loop ? " loop=yes" : "") + "\n";
        sim::Board board(sim::parse_scenario(s));
        auto* rx = board.model_as<sim::GpsReceiver>("/dev/ttySAC1");
        ASSERT_NE(rx, nullptr);
        std::string log = slurp(logs() + "/weak.log");
        std::string first = log.substr(log.find("$GPRMC"), log.find("$GPRMC,120001") - log.find("$GPRMC"));
        EXPECT_EQ(rx->burst(0, false), first);
        EXPECT_EQ(rx->burst(0, true), first);
        EXPECT_EQ(rx->due(1).count(), 1000);
        EXPECT_EQ(rx->burst(2, true), loop ? first : "");
        // Looping: a two-second log begins again at 2 s.
        EXPECT_EQ(rx->due(3).count(), loop ? 3000 : 1000);
    }
}

} // namespace
