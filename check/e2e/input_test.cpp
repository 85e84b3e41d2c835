// Key and touch panel tests on the simulated board's input event devices.
#include <linux/input.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e.h"
#include "evdev.h"

namespace {

// ---- keys ------------------------------------------------------------------

struct KeyCase {
    const char* test;
    const char* device;
};

void PrintTo(const KeyCase& k, std::ostream* os)
{
    *os << k.test;
}

const KeyCase key_cases[] = {{"KEY911", "/dev/input/event0"}, {"KEYPOWER", "/dev/input/event2"}};

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, APressEndsTheWait)
{
    const KeyCase& k = GetParam();
    std::string tag = std::string("[") + k.test + "]";
    sim::Board board("healthy");
    auto r = board.run({k.test});
    EXPECT_EQ(r.out, e2e::framed(k.test, tag + " Waiting For Key Press\n" + tag + " Key Press Down!! \n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The press and its synchronisation record, taken in one read.
    auto* dev = board.model_as<sim::EvdevNode>(k.device);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->bytes_read(), 2 * e2e::event_record_size(board));
}

// More events than one read takes: the read asks for room for 64 records,
// and the whole batch still gives one line.
TEST_P(Keys, SeveralEventsInOneReadGiveOneLine)
{
    const KeyCase& k = GetParam();
    std::string tag = std::string("[") + k.test + "]";
    sim::Board board("key-several-events");
    auto r = board.run({k.test});
    EXPECT_EQ(r.out, e2e::framed(k.test, tag + " Waiting For Key Press\n" + tag + " Key Press Down!! \n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(board.model_as<sim::EvdevNode>(k.device)->bytes_read(), 64 * e2e::event_record_size(board));
}

// The wait has no time limit: a press that comes 1.5 s after the read
// began ends it then.
TEST_P(Keys, WaitsForALatePress)
{
    const KeyCase& k = GetParam();
    std::string tag = std::string("[") + k.test + "]";
    sim::Board board(sim::parse_scenario(std::string("include healthy\nnode ") + k.device +
                                         " evdev-key delay=1500\n"));
    auto r = board.run({k.test});
    EXPECT_EQ(r.out, e2e::framed(k.test, tag + " Waiting For Key Press\n" + tag + " Key Press Down!! \n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.seconds, 1.5);
}

TEST_P(Keys, MissingDevice)
{
    const KeyCase& k = GetParam();
    std::string scenario = std::string(k.test) == "KEY911" ? "key911-missing" : "keypower-missing";
    auto r = e2e::run(scenario, {k.test});
    EXPECT_EQ(r.out, std::string("[") + k.test + "] start test\n[" + k.test + "] ");
    EXPECT_EQ(r.err, "evtest: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

// Less than one record, then the end: a line end, and the error report
// carries whatever error was last recorded (none here).
TEST_P(Keys, ShortRead)
{
    const KeyCase& k = GetParam();
    std::string tag = std::string("[") + k.test + "]";
    sim::Board board("key-short-read");
    auto r = board.run({k.test});
    EXPECT_EQ(r.out, tag + " start test\n" + tag + " Waiting For Key Press\n" + tag + " \n");
    EXPECT_EQ(r.err.rfind("\nevtest: error reading: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find('\n', 1), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(board.model_as<sim::EvdevNode>(k.device)->bytes_read(), 10u);
}

TEST_P(Keys, ReadFails)
{
    const KeyCase& k = GetParam();
    std::string tag = std::string("[") + k.test + "]";
    sim::Board board("key-read-fails");
    std::string why = e2e::unavailable_for(board, k.test);
    if (!why.empty())
        GTEST_SKIP() << why;
    auto r = board.run({k.test});
    EXPECT_EQ(r.out, tag + " start test\n" + tag + " Waiting For Key Press\n" + tag + " \n");
    EXPECT_EQ(r.err, "\nevtest: error reading: Input/output error\n");
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Input, Keys, ::testing::ValuesIn(key_cases),
                         [](const ::testing::TestParamInfo<KeyCase>& param_info) {
                             return std::string(param_info.param.test);
                         });

// ---- touch panel --------------------------------------------------------------

struct Sample {
    int n;
    long sec, usec;
    int x, y, pressure;
};

// The sample lines between the banners; each must be exactly what the
// line format gives for its values.
std::vector<Sample> samples_of(const std::string& out)
{
    std::vector<Sample> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("[TOUCHPANEL]", 0) == 0)
            continue;
        Sample s{};
        if (std::sscanf(line.c_str(), "%d - %ld.%ld: %d %d %d", &s.n, &s.sec, &s.usec, &s.x, &s.y,
                        &s.pressure) != 6) {
            ADD_FAILURE() << "not a sample line: " << line;
            continue;
        }
        char again[128];
        std::snprintf(again, sizeof again, "%d - %ld.%06ld: %6d %6d %6d", s.n, s.sec, s.usec, s.x, s.y,
                      s.pressure);
        EXPECT_EQ(line, again);
        v.push_back(s);
    }
    return v;
}

// The panel's records are what the kernel's input core passes on (seen on
// the real-kernel board: a reader there saw the pressure in 4 of 30
// reports): an axis is reported only when its value changes, and a report
// with nothing in it is not made.
TEST(TouchPanel, AnAxisIsReportedOnlyWhenItChanges)
{
    struct Case {
        const char* params;
        size_t records;
        int pressures;
    } cases[] = {
        // 28 points of which each moves: X, Y and a report each, the
        // pressure and the touch at the first point of a stroke and at its lift.
        {"strokes=8,20", 28 * 3 + 2 * (2 + 3), 4},
        // A finger that does not move: one report for the touch, one for the lift.
        {"strokes=3 dx=0 dy=0", 5 + 3, 2},
    };
    for (const auto& c : cases) {
        sim::Params p;
        std::istringstream in(c.params);
        std::string kv;
        while (in >> kv)
            p.values[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
        auto evs = sim::touch_events(p);
        EXPECT_EQ(evs.size(), c.records) << c.params;
        std::map<int, int> last = {{ABS_X, 0}, {ABS_Y, 0}, {ABS_PRESSURE, 0}};
        int pressures = 0;
        bool empty_report = true;
        for (const auto& e : evs) {
            if (e.type == EV_ABS) {
                EXPECT_NE(last[e.code], e.value) << c.params << ": axis " << e.code << " repeated";
                last[e.code] = e.value;
                pressures += e.code == ABS_PRESSURE;
            }
            if (e.type == EV_SYN) {
                EXPECT_FALSE(empty_report) << c.params << ": an empty report";
            }
            empty_report = e.type == EV_SYN;
        }
        EXPECT_EQ(pressures, c.pressures) << c.params;
    }
}

// The healthy panel through the fixed chain (input, pthres, variance,
// dejitter, linear) of Debian's libts 1.22, calibrated by x' = 2x + 100,
// y' = 3y - 50: a stroke of 8 points and its lift (sample 9, pressure 0),
// then the next stroke until the twentieth sample
// (sim/scenarios/healthy.TOUCHPANEL.out).
TEST(TouchPanel, TwentySamplesThroughTheFixedChain)
{
    sim::Board board("healthy");
    auto r = board.run({"TOUCHPANEL"});
    EXPECT_EQ(r.out, e2e::expected_output("healthy", "TOUCHPANEL"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    auto samples = samples_of(r.out);
    ASSERT_EQ(samples.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(samples[static_cast<size_t>(i)].n, i + 1);
    EXPECT_EQ(samples[8].pressure, 0) << "the lift counts as a sample";
    // The input stage took the panel for itself, once, and the model knew
    // every request it made.
    auto* panel = board.model_as<sim::EvdevNode>("/dev/input/event1");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->grab_calls(), 1);
    EXPECT_TRUE(panel->grabbed());
    EXPECT_TRUE(panel->unknown_requests().empty());
}

// Without a calibration file the panel's own coordinates come through;
// with one, linear maps each of them.
TEST(TouchPanel, CalibrationAppliedOrNot)
{
    auto cal = e2e::run("healthy", {"TOUCHPANEL"});
    auto raw = e2e::run("touch-uncalibrated", {"TOUCHPANEL"});
    EXPECT_EQ(raw.err, "");
    EXPECT_EQ(raw.status, 0);
    auto c = samples_of(cal.out);
    auto u = samples_of(raw.out);
    ASSERT_EQ(c.size(), 20u);
    ASSERT_EQ(u.size(), 20u);
    EXPECT_EQ(u[0].x, 300);   // the stroke starts at (300, 400)
    EXPECT_EQ(u[0].y, 400);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(c[i].x, 2 * u[i].x + 100) << i;
        EXPECT_EQ(c[i].y, 3 * u[i].y - 50) << i;
        EXPECT_EQ(c[i].pressure, u[i].pressure) << i;
        EXPECT_EQ(c[i].sec * 1000000 + c[i].usec, u[i].sec * 1000000 + u[i].usec) << i;
    }
}

// One long touch: the test ends at the twentieth sample with the panel
// still pressed and events still queued.
TEST(TouchPanel, StopsAtTwentyInTheMiddleOfATouch)
{
    sim::Board board("touch-mid-stroke");
    auto r = board.run({"TOUCHPANEL"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto s = samples_of(r.out);
    ASSERT_EQ(s.size(), 20u);
    EXPECT_EQ(s.back().n, 20);
    for (const auto& one : s)
        EXPECT_EQ(one.pressure, 200);
    const std::string end = "[TOUCHPANEL] end test\n";
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    // 30 reports of 4 records, the first with BTN_TOUCH too: not all read.
    auto* panel = board.model_as<sim::EvdevNode>("/dev/input/event1");
    EXPECT_LT(panel->bytes_read(), (30 * 4 + 1) * sizeof(input_event));
}

// The device named by TSLIB_TSDEVICE is the one opened.
TEST(TouchPanel, DeviceFromTheEnvironment)
{
    auto r = e2e::run("touch-other-device", {"TOUCHPANEL"});
    EXPECT_EQ(r.out, e2e::expected_output("healthy", "TOUCHPANEL"));
    EXPECT_EQ(r.status, 0);
}

struct TouchFailure {
    const char* scenario;
    const char* out;   // after the start banner
    std::string err;
};

void PrintTo(const TouchFailure& f, std::ostream* os)
{
    *os << f.scenario;
}

std::string repeated(const std::string& line, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += line;
    return s;
}

class TouchFailures : public ::testing::TestWithParam<TouchFailure> {};

TEST_P(TouchFailures, EndTheProcessWithStatusOne)
{
    const TouchFailure& f = GetParam();
    auto r = e2e::run(f.scenario, {"TOUCHPANEL"});
    EXPECT_EQ(r.out, std::string("[TOUCHPANEL] start test\n") + f.out);
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.timed_out);
}

// A rejected device: the library says why on each of ten reads without a
// sample, then the read failure ends the test.
INSTANTIATE_TEST_SUITE_P(
    Input, TouchFailures,
    ::testing::Values(
        TouchFailure{"touch-missing", "ts_open error ", ""},
        TouchFailure{"touch-empty-device", "ts_open error ", ""},
        TouchFailure{"touch-rejected", "",
                     repeated("tslib: Selected device is not a touchscreen (must support ABS event type)\n",
                              10) +
                         "ts_read: No such device\n"},
        TouchFailure{"touch-grab-busy", "",
                     repeated("tslib: Unable to grab selected input device\n", 10) +
                         "ts_read: No such device\n"}),
    e2e::ByScenario());

// Nothing from outside changes the chain: a configuration file named by
// TSLIB_CONFFILE (a bare chain without grab and filters) and a module
// directory named by TSLIB_PLUGINDIR (empty) are both ignored.
TEST(TouchPanel, OutsideSettingsDoNotChangeTheChain)
{
    sim::Board board(sim::parse_scenario("include healthy\n"
                                         "file other.conf \"module_raw input\\nmodule linear\\n\"\n"
                                         "env TSLIB_CONFFILE other.conf\n"
                                         "env TSLIB_PLUGINDIR /nonexistent\n"));
    auto r = board.run({"TOUCHPANEL"});
    EXPECT_EQ(r.out, e2e::expected_output("healthy", "TOUCHPANEL"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(board.model_as<sim::EvdevNode>("/dev/input/event1")->grab_calls(), 1);
}

} // namespace
