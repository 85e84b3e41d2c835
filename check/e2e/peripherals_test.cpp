// Backlight, LED, vibrator, Bluetooth, RTC and battery tests on the
// simulated board: exact output, exit status, what was written to the
// attributes, and the waits.
//
// Standard output is a pipe here, so it is block-buffered: what the tests
// print comes out at exit, after the output of any shell command they ran,
// unless they flush (only RTC does).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e.h"
#include "led.h"

namespace {

const std::string backlight = "/sys/class/backlight/pcf50633-bl/actual_brightness";
const std::string red = "/sys/class/leds/vexa2-aux:red/brightness";
const std::string blue = "/sys/class/leds/vexa2-power:blue/brightness";
const std::string orange = "/sys/class/leds/vexa2-power:orange/brightness";
const std::string vibrator = "/sys/class/leds/vexa1:vibrator/brightness";
const std::string bt_power = "/sys/bus/platform/devices/vexa1-pm-bt.0/power_on";
const std::string bt_reset = "/sys/bus/platform/devices/vexa1-pm-bt.0/reset";
const std::string battvolt = "/sys/bus/i2c/drivers/pcf50633/0-0073/battvolt";

const std::string missing = "<missing>";

// One run of a test on a scenario and what it must give.
struct Case {
    std::string scenario;
    std::string out;
    int status;
    // Attribute contents afterwards; `missing` for a path that must not
    // exist (nothing created it).
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string err;
};

std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.scenario;
}

// The start banner alone: a test that ends the process leaves no end banner.
std::string started(const std::string& tag, const std::string& body)
{
    return "[" + tag + "] start test\n" + body;
}

sim::RunResult run_case(const Case& c, const std::string& test, sim::Board& board)
{
    auto r = board.run({test});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.timed_out);
    for (const auto& a : c.attrs) {
        if (a.second == missing)
            EXPECT_NE(access(board.host_path(a.first).c_str(), F_OK), 0) << a.first;
        else
            EXPECT_EQ(board.read(a.first), a.second) << a.first;
    }
    return r;
}

// Runs a test with its standard output on a terminal, as on the board's
// console (line by line), and gives each line with the wall-clock time it
// came out, in seconds.
// The terminal is a pty opened through /dev/pts/ptmx by a few lines of
// Python between the program and a reader that stamps the lines; Python
// runs without the simulator's preload (which would take its pty calls),
// the program with it.
const char console_py[] = R"PY(
import fcntl, os, struct, subprocess, sys, termios
master = os.open("/dev/pts/ptmx", os.O_RDWR | os.O_NOCTTY)
# unlockpt() and ptsname(), by the kernel's generic request numbers
fcntl.ioctl(master, getattr(termios, "TIOCSPTLCK", 0x40045431), struct.pack("i", 0))
n = struct.unpack("i", fcntl.ioctl(master, getattr(termios, "TIOCGPTN", 0x80045430), struct.pack("i", 0)))[0]
slave = os.open("/dev/pts/%d" % n, os.O_RDWR | os.O_NOCTTY)
attrs = termios.tcgetattr(slave)
attrs[1] &= ~termios.OPOST
termios.tcsetattr(slave, termios.TCSANOW, attrs)
env = dict(os.environ)
if env.get("BOARD_PRELOAD"):
    env["LD_PRELOAD"] = env["BOARD_PRELOAD"]
p = subprocess.Popen(sys.argv[1:], stdout=slave, env=env)
os.close(slave)
while True:
    try:
        data = os.read(master, 4096)
    except OSError:
        break
    if not data:
        break
    sys.stdout.buffer.write(data)
    sys.stdout.flush()
sys.exit(p.wait())
)PY";

std::vector<std::pair<double, std::string>> timed_lines(sim::Board& board, const std::string& test)
{
    sim::RunOptions o;
    o.exe = "/bin/bash";
    o.argv0 = "bash";
    // A program of another machine: the emulator starts it.
    std::string start;
    for (const auto& word : board.program().emulator)
        start += word + " ";
    o.args = {"-c", "BOARD_PRELOAD=\"$LD_PRELOAD\" LD_PRELOAD= /usr/bin/python3 -c \"$CONSOLE_PY\" " +
                        start + "'" + sim::boardtest_path() + "' " + test +
                        " | while IFS= read -r line; do echo \"$EPOCHREALTIME $line\"; done"};
    o.env["CONSOLE_PY"] = console_py;
    auto r = board.run(o);
    std::vector<std::pair<double, std::string>> lines;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto blank = line.find(' ');
        lines.emplace_back(std::strtod(line.substr(0, blank).c_str(), nullptr),
                           line.substr(blank + 1));
    }
    return lines;
}

// ---- BACKLIGHT ---------------------------------------------------------------

class Backlight : public ::testing::TestWithParam<Case> {};

TEST_P(Backlight, ShowsTheAttributeOrEnds)
{
    sim::Board board(GetParam().scenario);
    run_case(GetParam(), "BACKLIGHT", board);
}

INSTANTIATE_TEST_SUITE_P(
    Peripherals, Backlight,
    ::testing::Values(
        // The attribute's own line end comes before the blank of the format.
        Case{"healthy", e2e::framed("BACKLIGHT", "[backlight] brightness : 63\n \n"), 0, {}, ""},
        Case{"backlight-empty", e2e::framed("BACKLIGHT", "[backlight] brightness :  \n"), 0, {}, ""},
        Case{"backlight-long", e2e::framed("BACKLIGHT", "[backlight] brightness : 0123456789abcdef \n"),
             0, {}, ""},
        Case{"backlight-missing", started("BACKLIGHT", "error\nerror 1\n"), 255, {}, ""},
        Case{"backlight-read-fails", started("BACKLIGHT", "error 1\n"), 255, {}, ""}),
    e2e::ByScenario());

// ---- LED ---------------------------------------------------------------------

const std::string led_head = "[led-aux-bar] turn on \n[led-aux-bar] brightness : 0\n\n";

class Led : public ::testing::TestWithParam<Case> {};

// "255", a second, "0": on an LED class attribute each write is a value of
// its own, whatever the descriptor's position (red's writes come after its
// read), so every LED ends off.  A plain file would show "0\n2550".
void expect_blinked(const sim::Board& board, const std::string& path, double seconds)
{
    auto* led = board.model_as<sim::Led>(path);
    if (!led)
        return;   // not an LED on this board (missing, or its writes fail)
    auto w = led->last_writes();
    EXPECT_EQ(led->write_count(), 2u) << path;
    ASSERT_EQ(w.size(), 2u) << path;
    EXPECT_EQ(w[0].text, "255") << path;
    EXPECT_EQ(w[1].text, "0") << path;
    EXPECT_EQ(w[0].error, 0) << path;
    EXPECT_EQ(w[1].error, 0) << path;
    EXPECT_GE(std::chrono::duration<double>(w[1].at - w[0].at).count(), seconds) << path;
    EXPECT_EQ(led->brightness(), 0u) << path;
}

TEST_P(Led, LightsEachLedForASecond)
{
    sim::Board board(GetParam().scenario);
    auto r = run_case(GetParam(), "LED", board);
    EXPECT_GE(r.seconds, 3.0);
    for (const auto& path : {red, blue, orange})
        expect_blinked(board, path, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Peripherals, Led,
    ::testing::Values(
        Case{"healthy", e2e::framed("LED", led_head), 0,
             {{red, "0\n"}, {blue, "0\n"}, {orange, "0\n"}}, ""},
        Case{"led-red-missing",
             e2e::framed("LED", "[led-aux-bar] turn on \n[led-aux-bar] error\n"
                                "[led-aux-bar] brightness : \n"),
             0, {{red, missing}, {blue, "0\n"}, {orange, "0\n"}}, ""},
        Case{"led-blue-missing", e2e::framed("LED", led_head), 0,
             {{red, "0\n"}, {blue, missing}, {orange, "0\n"}}, ""},
        Case{"led-orange-missing", started("LED", led_head + "[led-aux-bar] error 1\n"), 255,
             {{red, "0\n"}, {blue, "0\n"}, {orange, missing}}, ""},
        Case{"led-orange-write-fails", started("LED", led_head + "[led-aux-bar] error 1\n"), 255,
             {{red, "0\n"}, {blue, "0\n"}}, ""}),
    e2e::ByScenario());

// The attribute as the kernel's LED class takes writes: each one a value
// (kstrtoul on the board's 32-bit unsigned long), clamped to the maximum;
// a value it cannot take fails the write and keeps the brightness.
TEST(Peripherals, LedAttributeTakesWritesAsTheLedClassDoes)
{
    sim::Board board("healthy");
    int fd = open(board.host_path(red).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Write {
        std::string text;
        int error;          // 0: the write takes all of it
        std::string shown;  // what a read from the start shows afterwards
    };
    const Write writes[] = {
        {"255", 0, "255\n"},       {"0", 0, "0\n"},          {"300", 0, "255\n"},
        {"7\n", 0, "7\n"},         {"+8", 0, "8\n"},          {"x", EINVAL, "8\n"},
        {" 5", EINVAL, "8\n"},      {"5 ", EINVAL, "8\n"},     {"5\n\n", EINVAL, "8\n"},
        {"+", EINVAL, "8\n"},       {"4294967295", 0, "255\n"}, {"4294967296", ERANGE, "255\n"},
        {std::string("6\0z", 3), 0, "6\n"},
    };
    for (const auto& w : writes) {
        errno = 0;
        ssize_t n = write(fd, w.text.data(), w.text.size());
        if (w.error == 0)
            EXPECT_EQ(n, static_cast<ssize_t>(w.text.size())) << w.text;
        else
            EXPECT_TRUE(n < 0 && errno == w.error) << w.text << ": " << n << " " << errno;
        char buf[32];
        ssize_t got = pread(fd, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0), w.shown) << w.text;
    }
    close(fd);
}

// Resident memory of this process (where the board's models live), in KiB.
long resident_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The driver keeps only the brightness: a program that writes page after
// page of refused text to an LED, as a runaway one may, costs the board
// nothing that grows with it.  Kept whole, 20,000 pages would be 80 MB.
TEST(Peripherals, LedAttributeKeepsNoHistoryOfWrites)
{
    sim::Board board("healthy");
    sim::RunOptions o;
    o.exe = "/bin/bash";
    o.argv0 = "bash";
    o.args = {"-c", "printf -v page %4096s ''; page=${page// /x}; exec 3>" + red +
                        "; for ((i = 0; i < 20000; ++i)); do printf %s \"$page\" >&3; done 2>/dev/null; "
                        "printf 7 >&3; cat " + red};
    long before = resident_kb();
    auto r = board.run(o);
    long grown = resident_kb() - before;
    EXPECT_EQ(r.out, "7\n") << r.err;
    EXPECT_EQ(board.model_as<sim::Led>(red)->write_count(), 20001u);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps what was freed in its quarantine: the resident
    // size tells nothing here (the count above still shows every write).
    (void)grown;
#else
    EXPECT_LT(grown, 16 * 1024) << "KiB more after 20,000 refused writes";
#endif
}

// ---- VIBRATOR ----------------------------------------------------------------

class Vibrator : public ::testing::TestWithParam<Case> {};

TEST_P(Vibrator, RunsTheMotorForTwoSeconds)
{
    sim::Board board(GetParam().scenario);
    auto r = run_case(GetParam(), "VIBRATOR", board);
    EXPECT_GE(r.seconds, 2.0);
    expect_blinked(board, vibrator, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Peripherals, Vibrator,
    ::testing::Values(Case{"healthy", e2e::framed("VIBRATOR", ""), 0, {{vibrator, "0\n"}}, ""},
                      Case{"vibrator-missing",
                           started("VIBRATOR", "[VIBRATOR] error\n[VIBRATOR] error\n"), 255,
                           {{vibrator, missing}}, ""},
                      Case{"vibrator-write-fails", started("VIBRATOR", "[VIBRATOR] error\n"), 255,
                           {}, ""}),
    e2e::ByScenario());

// Without the attribute, one error comes at once and the second after the
// motor's two seconds, when switching it off fails too.  The times are when
// the reader got each line, so the first may come a little late: the exact
// two seconds are checked on the whole run above; here only that the lines
// are that far apart on a console, not written together at the end.
TEST(Peripherals, VibratorMissingErrorsComeTwoSecondsApart)
{
    sim::Board board("vibrator-missing");
    auto lines = timed_lines(board, "VIBRATOR");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].second, "[VIBRATOR] start test");
    EXPECT_EQ(lines[1].second, "[VIBRATOR] error");
    EXPECT_EQ(lines[2].second, "[VIBRATOR] error");
    EXPECT_GE(lines[2].first - lines[1].first, 1.5);
}

// ---- BLUETOOTH ---------------------------------------------------------------

const std::string lsusb_out =
    "Bus 001 Device 002: ID ffff:0b71 Simulated Bluetooth module (HCI mode)\n"
    "Bus 001 Device 001: ID ffff:0001 Simulated 1.1 root hub\n";
const std::string scan_out = "Scanning ...\n\t02:00:00:B0:A2:D1\tBT Headset\n";

class Bluetooth : public ::testing::TestWithParam<Case> {};

TEST_P(Bluetooth, SwitchesTheModuleAndScans)
{
    sim::Board board(GetParam().scenario);
    run_case(GetParam(), "BLUETOOTH", board);
}

INSTANTIATE_TEST_SUITE_P(
    Peripherals, Bluetooth,
    ::testing::Values(
        // The tools write straight to the pipe; the banners wait in the buffer.
        Case{"healthy", lsusb_out + scan_out + e2e::framed("BLUETOOTH", ""), 0,
             {{bt_power, "0\n"}, {bt_reset, "0\n"}}, ""},
        Case{"bluetooth-power-missing", e2e::framed("BLUETOOTH", "[BLUETOOTH] error\n"), 0,
             {{bt_reset, "1\n"}}, ""},
        Case{"bluetooth-reset-missing", e2e::framed("BLUETOOTH", "[BLUETOOTH] error\n"), 0,
             {{bt_power, "1\n"}}, ""},
        // Both writes are made before either result is looked at.
        Case{"bluetooth-write-fails", started("BLUETOOTH", "[BLUETOOTH] error\n"), 255,
             {{bt_power, "0\n"}}, ""},
        Case{"bluetooth-tools-missing", e2e::framed("BLUETOOTH", ""), 0,
             {{bt_power, "0\n"}, {bt_reset, "0\n"}},
             "sh: 1: lsusb: not found\nsh: 1: hcitool: not found\n"}),
    e2e::ByScenario());

TEST(Peripherals, BluetoothWaitsASecondBeforeTheTools)
{
    auto r = e2e::run("healthy", {"BLUETOOTH"});
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.seconds, 1.0);
}

// ---- RTC ---------------------------------------------------------------------

// The labels are flushed, so the clock's text follows each on its line even
// on a pipe.
TEST(Peripherals, RtcShowsBothClockAttributes)
{
    auto r = e2e::run("healthy", {"RTC"});
    EXPECT_EQ(r.out, e2e::framed("RTC", "[RTC] write : 2009-08-13 10:24:00\n"
                                        "[RTC] read : 2009-08-13 10:24:02\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.seconds, 4.0);
}

TEST(Peripherals, RtcGoesOnWhenCatFails)
{
    auto r = e2e::run("rtc-missing", {"RTC"});
    EXPECT_EQ(r.out, e2e::framed("RTC", "[RTC] write : [RTC] read : "));
    EXPECT_EQ(r.err, "cat: /sys/class/rtc/rtc0/settime: No such file or directory\n"
                     "cat: /sys/class/rtc/rtc0/readtime: No such file or directory\n");
    EXPECT_EQ(r.status, 0);
}

// ---- BATTERY -----------------------------------------------------------------

struct BatteryCase {
    std::string name;      // a scenario, or a label when text is given
    std::string text;      // scenario text; empty: load the scenario `name`
    std::string verdict;   // what stands between the banners
};

std::ostream& operator<<(std::ostream& os, const BatteryCase& c)
{
    return os << c.name;
}

class Battery : public ::testing::TestWithParam<BatteryCase> {};

// Most verdicts have no line end: the end banner follows on their line.
// The process always ends normally.
TEST_P(Battery, AveragesTenReadings)
{
    const auto& c = GetParam();
    sim::Board board(c.text.empty() ? sim::load_scenario(c.name) : sim::parse_scenario(c.text));
    auto r = board.run({"BATTERY"});
    EXPECT_EQ(r.out, e2e::framed("BATTERY", c.verdict));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

std::string battery_text(const std::string& quoted)
{
    return "include healthy\nattr " + battvolt + " " + quoted + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Peripherals, Battery,
    ::testing::Values(
        BatteryCase{"healthy", "", "[BATTERY] 4012 V\n"},
        BatteryCase{"battery-zero", "", "[BATTERY] 0 V : Fail"},
        BatteryCase{"battery-empty", "", "[BATTERY] Fail "},
        BatteryCase{"battery-missing", "", "[BATTERY] Fail "},
        BatteryCase{"battery-open-fails", "", "[BATTERY] Fail "},
        BatteryCase{"battery-read-fails", "", "[BATTERY] Fail "},
        BatteryCase{"battery-text", "", "[BATTERY] 0 V : Fail"},
        BatteryCase{"battery-long", "", "[BATTERY] 40000000 V\n"},   // "400000009": 8 bytes read
        BatteryCase{"battery-negative", "", "[BATTERY] -4012 V\n"},
        BatteryCase{"battery-65536", "", "[BATTERY] 65536 V : Fail"},
        BatteryCase{"battery-fraction", "", "[BATTERY] 12 V\n"},            // 12.9
        BatteryCase{"battery-negative-fraction", "", "[BATTERY] -12 V\n"},  // -12.9
        BatteryCase{"blanks_and_sign", battery_text("\" \\t+4012 mV\\n\""), "[BATTERY] 4012 V\n"},
        // 16777217 has no single-precision value: each reading counts as 16777216.
        BatteryCase{"single_precision", battery_text("\"16777217\""), "[BATTERY] 16777216 V\n"},
        // A sum that is not 0 but averages below 1 is a voltage, not the 0 V verdict.
        BatteryCase{"below_one",
                    "include healthy\nnode " + battvolt +
                        " sequence \"texts=5\\n|0\\n|0\\n|0\\n|0\\n|0\\n|0\\n|0\\n|0\\n|0\\n\"\n",
                    "[BATTERY] 0 V\n"}),
    [](const ::testing::TestParamInfo<BatteryCase>& param_info) {
        return e2e::test_id(param_info.param.name);
    });

} // namespace
