// The GPS test as a station runs it, against the simulated receiver and
// power attribute: verdict lines in order, the bytes the receiver got,
// the mode the port is left in, and the limit on the wait for the first
// sentence after the start command.
#include <termios.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e.h"
#include "gps_receiver.h"

namespace {

const char power_path[] = "/sys/devices/platform/vexa2-pm-gps.0/power_on";
const char port_path[] = "/dev/ttySAC1";

// The UBX CFG-RST commands a board's test sends: class CFG (0x06), id RST
// (0x04), payload: the cold-start mask of battery-backed data 0x07FF
// (little-endian), the reset mode (0x08 controlled GPS stop, 0x09
// controlled GPS start) and a reserved zero byte.
const std::string stop_frame = sim::ubx_frame(0x06, 0x04, std::string("\xFF\x07\x08\x00", 4));
const std::string start_frame = sim::ubx_frame(0x06, 0x04, std::string("\xFF\x07\x09\x00", 4));

// How long the program waits for the first sentence after the start.
const double first_sentence_limit = 5;

const std::string powered = "[GPS] Power on ok ; PMU ldo5=3000\n";
const std::string data_ok = "[GPS] NMEA data receive OK\n";
const std::string failed_01 = "[GPS] Cold start testing failed 01\n";

enum class Mode { boot, raw, line };
enum class Frames { none, stop, both };

// What the line discipline hands the program: the receiver's CR is a line
// end of its own.
std::string as_read(std::string s)
{
    for (char& c : s)
        if (c == '\r')
            c = '\n';
    return s;
}

struct GpsCase {
    const char* scenario;
    std::string body;   // between the banners; "@first" / "@burst": see expected()
    Frames frames;      // the UBX commands the receiver got
    Mode mode;          // the port's mode when the test has ended
    bool writes_power;  // the power attribute exists and got its "1"
    double min_seconds; // the run takes at least this long
    std::string err = "";
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GpsCase& c, std::ostream* os)
{
    *os << c.scenario;
}

const std::vector<GpsCase> cases = {
    {.scenario = "healthy",
     .body = powered + data_ok + "[GPS] Cold start testing OK\nPRN= 2, CN: 38\nPRN= 5, CN: 47\n"
             "[GPS] Signal testing OK\n",
     .frames = Frames::both, .mode = Mode::line, .writes_power = true, .min_seconds = 3},
    {.scenario = "gps-silent",
     .body = powered + "[GPS] NMEA data receive failed 00\n",
     .frames = Frames::none, .mode = Mode::raw, .writes_power = true, .min_seconds = 1},
    {.scenario = "gps-ignores-stop",
     .body = powered + data_ok + "[GPS] Cold start testing failed 00\n",
     .frames = Frames::stop, .mode = Mode::raw, .writes_power = true, .min_seconds = 1},
    {.scenario = "gps-restart-unknown-sentence",
     .body = powered + data_ok + failed_01,
     .frames = Frames::both, .mode = Mode::line, .writes_power = true, .min_seconds = 2},
    // The overlong line is shown as the program read it, then the verdict.
    {.scenario = "gps-restart-long-line",
     .body = powered + data_ok + "Discarding \"@first\"\n" + failed_01,
     .frames = Frames::both, .mode = Mode::line, .writes_power = true, .min_seconds = 2},
    // A receiver back within 0.3 s: its whole first burst waits in the
    // queue when the port goes to line mode, and comes out as one line.
    {.scenario = "gps-quick-restart",
     .body = powered + data_ok + "Discarding \"@burst\"\n" + failed_01,
     .frames = Frames::both, .mode = Mode::line, .writes_power = true, .min_seconds = 2},
    // 1 s after the stop, 1 s of silence, 1 s after the start, then the
    // limit on the wait for the first sentence.
    {.scenario = "gps-mute-after-start",
     .body = powered + data_ok + failed_01,
     .frames = Frames::both, .mode = Mode::line, .writes_power = true, .min_seconds = 3 + first_sentence_limit},
    {.scenario = "gps-power-off",
     .body = "[GPS] Power on failed ; PMU ldo5=3000\n",
     .frames = Frames::none, .mode = Mode::boot, .writes_power = true, .min_seconds = 0},
    {.scenario = "gps-power-no-line-end",
     .body = "[GPS] Power on failed ; PMU ldo5=3000",
     .frames = Frames::none, .mode = Mode::boot, .writes_power = true, .min_seconds = 0},
    {.scenario = "gps-power-blank",
     .body = "[GPS] Power on failed ; PMU ldo5=3000 \n",
     .frames = Frames::none, .mode = Mode::boot, .writes_power = true, .min_seconds = 0},
    {.scenario = "gps-power-two-equals",
     .body = "[GPS] Power on failed ; PMU ldo5==3000\n",
     .frames = Frames::none, .mode = Mode::boot, .writes_power = true, .min_seconds = 0},
    {.scenario = "gps-power-short",
     .body = "[GPS] Power on failed ; PMU ",
     .frames = Frames::none, .mode = Mode::boot, .writes_power = true, .min_seconds = 0},
    {.scenario = "gps-power-empty",
     .body = "[GPS] Power on failed ; PMU ",
     .frames = Frames::none, .mode = Mode::boot, .writes_power = true, .min_seconds = 0},
    {.scenario = "gps-power-unreadable",
     .body = "[GPS] Power on failed ; PMU ",
     .frames = Frames::none, .mode = Mode::boot, .writes_power = true, .min_seconds = 0, .err = std::string(power_path) + ": No such file or directory\n"},
    // No power driver: the receiver stays off, so no data.
    {.scenario = "gps-power-missing",
     .body = "[GPS] Can't Open GPS sysfs power control\r\n[GPS] NMEA data receive failed 00\n",
     .frames = Frames::none, .mode = Mode::raw, .writes_power = false, .min_seconds = 1},
};

std::string expected(const GpsCase& c, const sim::GpsReceiver& rx)
{
    std::string body = c.body;
    std::string burst = as_read(rx.burst(0, true));
    auto at = body.find("@first");
    if (at != std::string::npos)
        body.replace(at, 6, burst.substr(0, burst.find('\n') + 1));
    at = body.find("@burst");
    if (at != std::string::npos)
        body.replace(at, 6, burst);
    return body;
}

void expect_mode(const termios& t, Mode mode)
{
    // Fields the program does not own keep the board's boot settings.
    EXPECT_TRUE(t.c_iflag & ICRNL);
    EXPECT_TRUE(t.c_oflag & ONLCR);
    EXPECT_TRUE(t.c_lflag & ISIG);
    EXPECT_TRUE(t.c_lflag & ECHOE);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    switch (mode) {
    case Mode::boot:
        EXPECT_TRUE(t.c_lflag & ECHO);
        EXPECT_TRUE(t.c_lflag & ICANON);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        break;
    case Mode::raw:
        EXPECT_FALSE(t.c_lflag & ECHO);
        EXPECT_FALSE(t.c_lflag & ICANON);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 10);
        break;
    case Mode::line:
        EXPECT_FALSE(t.c_lflag & ECHO);
        EXPECT_TRUE(t.c_lflag & ICANON);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        break;
    }
}

sim::RunResult run_gps(sim::Board& board, double timeout)
{
    sim::RunOptions o;
    o.args = {"GPS"};
    o.timeout = timeout;
    return board.run(o);
}

// The frame builder against a frame worked out by hand: the MON-VER poll
// (class 0x0A, id 0x04, no payload) has the checksum 0x0E 0x34.  And the
// commands are the 12 bytes a CFG-RST frame takes.
TEST(Gps, UbxFramesOfTheReceiver)
{
    EXPECT_EQ(sim::ubx_frame(0x0A, 0x04, ""), std::string("\xB5\x62\x0A\x04\x00\x00\x0E\x34", 8));
    EXPECT_EQ(stop_frame.size(), 12u);
    EXPECT_EQ(stop_frame.substr(0, 6), std::string("\xB5\x62\x06\x04\x04\x00", 6));
    EXPECT_EQ(sim::ubx_cfg_rst_stop(), stop_frame);
    EXPECT_EQ(sim::ubx_cfg_rst_start(), start_frame);
}

class GpsRun : public ::testing::TestWithParam<GpsCase> {};

TEST_P(GpsRun, VerdictsFramesAndPortMode)
{
    const GpsCase& c = GetParam();
    sim::Board board(c.scenario);
    auto* rx = board.model_as<sim::GpsReceiver>(port_path);
    ASSERT_NE(rx, nullptr);
    auto r = run_gps(board, 90);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, e2e::framed("GPS", expected(c, *rx)));
    EXPECT_EQ(r.err, c.err);
    EXPECT_GE(r.seconds, c.min_seconds);

    std::string frames = c.frames == Frames::none   ? ""
                         : c.frames == Frames::stop ? stop_frame
                                                    : stop_frame + start_frame;
    EXPECT_EQ(rx->received(), frames);
    expect_mode(rx->port_mode(), c.mode);

    auto* power = board.model_as<sim::GpsPower>(power_path);
    if (c.writes_power) {
        ASSERT_NE(power, nullptr);
        EXPECT_EQ(power->writes(), std::vector<std::string>{"1"});
    } else {
        EXPECT_EQ(power, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Gps, GpsRun, ::testing::ValuesIn(cases),
                         e2e::ByScenario());

// No satellite above 44 dB-Hz: all 180 reads run.  After the first
// sentence, 180 lines are 90 sentences (each is followed by the empty line
// of its CR), which hold the four GSV messages of ten bursts: the satellite
// lines of one cycle of the receiver's 16 satellites, ten times
// (sim/scenarios/gps-weak.GPS.out).
TEST(Gps, WeakSignalReadsAll180Lines)
{
    sim::Board board("gps-weak");
    auto r = run_gps(board, 120);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, e2e::expected_output("gps-weak", "GPS"));
    EXPECT_EQ(r.err, "");
    auto* rx = board.model_as<sim::GpsReceiver>(port_path);
    EXPECT_EQ(rx->received(), stop_frame + start_frame);
    expect_mode(rx->port_mode(), Mode::line);
}

// A receiver that falls silent during the signal check ends it after 5 s
// without a byte, with the failed line, instead of holding the station
// until it kills the test (on a pipe, losing every line).  Two bursts
// after the start: their GSV lines, then the verdict, then the banner
// (sim/scenarios/gps-silent-during-signal-check.GPS.out).
TEST(Gps, SilenceDuringSignalCheckEndsIt)
{
    sim::Board board("gps-silent-during-signal-check");
    auto r = run_gps(board, 60);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, e2e::expected_output("gps-silent-during-signal-check", "GPS"));
    EXPECT_EQ(r.err, "");
    // Stop and start take 2 s, the two bursts 1 s, then 5 s of silence.
    EXPECT_GE(r.seconds, 8.0);
}

// The 511-character limit counts what the read delivered: the sentence
// up to its CR, which the line discipline turned into the line end.
class GpsFirstLine : public ::testing::TestWithParam<int> {};

TEST_P(GpsFirstLine, LimitIs511Characters)
{
    int text = GetParam();
    std::string rx = "node /dev/ttySAC1 gps-receiver power=" + std::string(power_path) +
                     " restart_first=GPGGA, restart_first_len=" + std::to_string(text + 1) +
                     " sats=\"02,45,120,38 05,60,083,47\"\n";
    sim::Board board(sim::parse_scenario("describe d\ninclude healthy\n" + rx));
    auto r = run_gps(board, 60);
    auto* model = board.model_as<sim::GpsReceiver>(port_path);
    std::string first = as_read(model->burst(0, true));
    first = first.substr(0, first.find('\n') + 1);
    ASSERT_EQ(first.size(), static_cast<size_t>(text));
    if (text <= 511) {
        EXPECT_EQ(r.out, e2e::framed("GPS", powered + data_ok +
                                                "[GPS] Cold start testing OK\nPRN= 2, CN: 38\n"
                                                "PRN= 5, CN: 47\n[GPS] Signal testing OK\n"));
    } else {
        EXPECT_EQ(r.out, e2e::framed("GPS", powered + data_ok + "Discarding \"" + first + "\"\n" +
                                                failed_01));
    }
}

INSTANTIATE_TEST_SUITE_P(Gps, GpsFirstLine, ::testing::Values(511, 512));

// A second run on the same board finds the receiver as the first did.
TEST(Gps, SecondRunOnTheSameBoard)
{
    sim::Board board("healthy");
    auto first = board.run({"GPS"});
    auto second = board.run({"GPS"});
    EXPECT_EQ(second.out, first.out);
    EXPECT_NE(second.out.find("[GPS] Signal testing OK\n"), std::string::npos) << second.out;
    EXPECT_EQ(board.model_as<sim::GpsReceiver>(port_path)->received(), stop_frame + start_frame);
}

} // namespace
