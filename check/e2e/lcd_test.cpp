// LCD colour test on the simulated frame buffer and virtual terminals.
#include <dirent.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e.h"
#include "framebuffer.h"
#include "vt.h"

namespace {

using Calls = std::vector<sim::VtCall>;

const char* const colours = "[LCD] show red\n[LCD] show green\n[LCD] show blue\n";

// Taking the free VT 2 over from VT 1 and giving it back.
const Calls take_over = {"VT_GETSTATE", "VT_ACTIVATE 2", "VT_WAITACTIVE 2", "KDSETMODE 1"};
const Calls give_back = {"KDSETMODE 0", "VT_ACTIVATE 1", "VT_WAITACTIVE 1"};

Calls operator+(Calls a, const Calls& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Calls calls_of(const sim::Board& board, const std::string& path)
{
    auto* vt = board.model_as<sim::VtNode>(path);
    return vt ? vt->calls() : Calls{};
}

// The last colour, blue, as the fill stores it: two bytes in the
// processor's order.
std::string blue_pixels(size_t count)
{
    const uint16_t blue = 0x001F;
    char bytes[2];
    std::memcpy(bytes, &blue, 2);
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s.append(bytes, 2);
    return s;
}

// Builds the board; the one scenario whose model needs a file-system feature
// is skipped where the feature is missing.
#define MAKE_BOARD(board, scenario)                                                        \
    std::unique_ptr<sim::Board> board;                                                     \
    try {                                                                                  \
        board = std::make_unique<sim::Board>(scenario);                                    \
    } catch (const std::runtime_error& e) {                                                \
        if (std::string(e.what()).find("FS_IOC_SETFLAGS") == std::string::npos)            \
            throw;                                                                         \
        GTEST_SKIP() << e.what();                                                          \
    }

// Cases show as their scenario in test listings.
template <class Case>
void print_case(const Case& c, std::ostream* os)
{
    *os << c.scenario;
}

// ---- failures ---------------------------------------------------------------

struct FailCase {
    const char* scenario;
    const char* err;
    const char* out;                 // between the banners
    Calls tty0, tty2;                // what the program asked of each node
    int active;                      // the VT shown afterwards
    std::vector<unsigned long> fb;   // frame-buffer requests
};

const FailCase fail_cases[] = {
    {.scenario = "lcd-tty0-missing",
     .err = "Failed to open /dev/tty0: No such file or directory\n",
     .out = "failed to save current console\n",
     .tty0 = {}, .tty2 = {},
     .active = 1, .fb = {}},
    {.scenario = "lcd-tty0-denied",
     .err = "Failed to open /dev/tty0: Operation not permitted\n",
     .out = "failed to save current console\n",
     .tty0 = {}, .tty2 = {},
     .active = 1, .fb = {}},
    {.scenario = "lcd-vt-openqry-fails",
     .err = "ioctl VT_OPENQRY: Invalid argument\n",
     .out = "failed to save current console\n",
     .tty0 = {"VT_OPENQRY -> error"}, .tty2 = {},
     .active = 1, .fb = {}},
    {.scenario = "lcd-no-free-vt",
     .err = "Failed to open /dev/tty-1: No such file or directory\n",
     .out = "failed to save current console\n",
     .tty0 = {"VT_OPENQRY"}, .tty2 = {},
     .active = 1, .fb = {}},
    {.scenario = "lcd-vt-getstate-fails",
     .err = "ioctl VT_GETSTATE: Invalid argument\n",
     .out = "failed to save current console\n",
     .tty0 = {"VT_OPENQRY"}, .tty2 = {"VT_GETSTATE -> error"},
     .active = 1, .fb = {}},
    {.scenario = "lcd-vt-activate-fails",
     .err = "ioctl VT_ACTIVATE: Invalid argument\n",
     .out = "failed to save current console\n",
     .tty0 = {"VT_OPENQRY"}, .tty2 = {"VT_GETSTATE", "VT_ACTIVATE 2 -> error"},
     .active = 1, .fb = {}},
    // The switch has happened; the console stays on the new VT.
    {.scenario = "lcd-vt-waitactive-fails",
     .err = "ioctl VT_WAITACTIVE: Invalid argument\n",
     .out = "failed to save current console\n",
     .tty0 = {"VT_OPENQRY"}, .tty2 = {"VT_GETSTATE", "VT_ACTIVATE 2", "VT_WAITACTIVE 2 -> error"},
     .active = 2, .fb = {}},
    {.scenario = "lcd-kdsetmode-fails",
     .err = "ioctl KDSETMODE: Invalid argument\n",
     .out = "failed to save current console\n",
     .tty0 = {"VT_OPENQRY"}, .tty2 = {"VT_GETSTATE", "VT_ACTIVATE 2", "VT_WAITACTIVE 2", "KDSETMODE 1 -> error"},
     .active = 2, .fb = {}},
    // From here on the VT was in graphics mode: it is always given back.
    {.scenario = "lcd-fb-missing",
     .err = "failed to open fb: No such file or directory\n",
     .out = "failed to open fb\n",
     .tty0 = {"VT_OPENQRY"}, .tty2 = take_over + give_back,
     .active = 1, .fb = {}},
    {.scenario = "lcd-fb-fscreeninfo-fails",
     .err = "failed to FBIOGET_FSCREENINFO: Invalid argument\n",
     .out = "failed to open fb\n",
     .tty0 = {"VT_OPENQRY"}, .tty2 = take_over + give_back,
     .active = 1, .fb = {FBIOGET_FSCREENINFO}},
    {.scenario = "lcd-fb-vscreeninfo-fails",
     .err = "failed to FBIOGET_VSCREENINFO: Invalid argument\n",
     .out = "failed to open fb\n",
     .tty0 = {"VT_OPENQRY"}, .tty2 = take_over + give_back,
     .active = 1, .fb = {FBIOGET_FSCREENINFO, FBIOGET_VSCREENINFO}},
    {.scenario = "lcd-fb-mmap-fails",
     .err = "failed to mmap dev: No such device\n",
     .out = "failed to open fb\n",
     .tty0 = {"VT_OPENQRY"}, .tty2 = take_over + give_back,
     .active = 1, .fb = {FBIOGET_FSCREENINFO, FBIOGET_VSCREENINFO}},
};

void PrintTo(const FailCase& c, std::ostream* os)
{
    print_case(c, os);
}

class LcdFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(LcdFailure, ReportsReturnsAndLeavesTheConsoleAsDescribed)
{
    const FailCase& c = GetParam();
    MAKE_BOARD(board, c.scenario);
    auto r = board->run({"LCD"});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, e2e::framed("LCD", c.out));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timed_out);

    EXPECT_EQ(calls_of(*board, "/dev/tty0"), c.tty0);
    EXPECT_EQ(calls_of(*board, "/dev/tty2"), c.tty2);
    auto* vt = board->model_as<sim::VtModel>("/dev/tty2");
    ASSERT_NE(vt, nullptr);
    EXPECT_EQ(vt->active(), c.active);
    EXPECT_EQ(vt->mode(), 0);   // KD_TEXT

    // Nothing was drawn.
    if (auto* fb = board->model_as<sim::FramebufferModel>("/dev/fb0")) {
        EXPECT_EQ(fb->requests(), c.fb);
        std::string memory = fb->memory();
        EXPECT_EQ(memory.find_first_not_of('\0'), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Lcd, LcdFailure, ::testing::ValuesIn(fail_cases),
                         e2e::ByScenario());

// ---- full runs --------------------------------------------------------------

struct RunCase {
    const char* scenario;
    std::string memory;   // the frame buffer afterwards
    Calls tty2;
};

std::string padded_rows()
{
    std::string s;
    for (int y = 0; y < 640; ++y)
        s += blue_pixels(480) + std::string(64, '\xA5');
    return s + std::string(1024, '\xA5');   // a row below the visible area
}

const RunCase run_cases[] = {
    // RGB565 480x640, rows of 960 bytes: every byte is blue.
    {"healthy", blue_pixels(480 * 640), take_over + give_back},
    // 4 bytes per pixel: no pixel is written, the lines and pauses stay.
    {"lcd-fb-32bpp", std::string(1228800, '\xA5'), take_over + give_back},
    // Rows of 1024 bytes: the 64 after each row's pixels stay as they were.
    {"lcd-fb-padded", padded_rows(), take_over + give_back},
    // 300001 bytes mapped: 150000 whole pixels, the odd byte left alone.
    {"lcd-fb-short", blue_pixels(150000) + "\xA5", take_over + give_back},
    // The switch back fails: no wait for it.
    {"lcd-vt-switch-back-fails", blue_pixels(480 * 640),
     take_over + Calls{"KDSETMODE 0", "VT_ACTIVATE 1 -> error"}},
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    print_case(c, os);
}

class LcdRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(LcdRun, ShowsThreeColoursForTwoSecondsEachAndGivesTheConsoleBack)
{
    const RunCase& c = GetParam();
    sim::Board board(c.scenario);
    auto r = board.run({"LCD"});
    EXPECT_EQ(r.out, e2e::framed("LCD", colours));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.signaled);
    EXPECT_GE(r.seconds, 6.0);

    EXPECT_EQ(calls_of(board, "/dev/tty0"), Calls{"VT_OPENQRY"});
    EXPECT_EQ(calls_of(board, "/dev/tty2"), c.tty2);
    auto* fb = board.model_as<sim::FramebufferModel>("/dev/fb0");
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->requests(),
              (std::vector<unsigned long>{FBIOGET_FSCREENINFO, FBIOGET_VSCREENINFO}));
    std::string memory = fb->memory();
    ASSERT_EQ(memory.size(), c.memory.size());
    EXPECT_TRUE(memory == c.memory) << "first difference at byte "
                                    << std::mismatch(memory.begin(), memory.end(),
                                                     c.memory.begin())
                                               .first -
                                           memory.begin();
}

INSTANTIATE_TEST_SUITE_P(Lcd, LcdRun, ::testing::ValuesIn(run_cases),
                         e2e::ByScenario());

// The VT numbers come from the console, not from the code: free VT 5,
// VT 3 shown before.
TEST(Lcd, UsesTheFreeVtAndReturnsToTheOneShownBefore)
{
    sim::Board board(sim::parse_scenario("include healthy\n"
                                         "remove /dev/tty2\n"
                                         "node /dev/tty0 vt0 free=5\n"
                                         "node /dev/tty5 vt active=3\n"));
    auto r = board.run({"LCD"});
    EXPECT_EQ(r.out, e2e::framed("LCD", colours));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(calls_of(board, "/dev/tty5"),
              (Calls{"VT_GETSTATE", "VT_ACTIVATE 5", "VT_WAITACTIVE 5", "KDSETMODE 1",
                     "KDSETMODE 0", "VT_ACTIVATE 3", "VT_WAITACTIVE 3"}));
    EXPECT_EQ(board.model_as<sim::VtModel>("/dev/tty5")->active(), 3);
}

// ---- ended by a signal -------------------------------------------------------

// The boardtest process running in dir, or 0.
pid_t program_in(const std::string& dir)
{
    char exe_want[PATH_MAX];
    if (!realpath(sim::boardtest_path().c_str(), exe_want))
        return 0;
    DIR* proc = opendir("/proc");
    pid_t found = 0;
    while (dirent* d = proc ? readdir(proc) : nullptr) {
        pid_t pid = static_cast<pid_t>(std::atol(d->d_name));
        if (pid <= 0)
            continue;
        char exe[PATH_MAX], cwd[PATH_MAX];
        std::string base = "/proc/" + std::string(d->d_name);
        ssize_t e = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        ssize_t c = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (e <= 0 || c <= 0)
            continue;
        exe[e] = cwd[c] = '\0';
        if (std::string(exe) == exe_want && std::string(cwd) == dir) {
            found = pid;
            break;
        }
    }
    if (proc)
        closedir(proc);
    return found;
}

class LcdSignal : public ::testing::TestWithParam<int> {};

// A station that ends the test while it shows its colours gets the console
// back (text mode, the VT shown before) and the status of its signal.
TEST_P(LcdSignal, GivesTheConsoleBackAndEndsByTheSignal)
{
    const int sig = GetParam();
    sim::Board board("healthy");
    std::thread station([&] {
        using namespace std::chrono;
        auto give_up = steady_clock::now() + seconds(20);
        // Once the VT is in graphics mode, half a second into the red.
        while (steady_clock::now() < give_up && calls_of(board, "/dev/tty2").size() < 4)
            std::this_thread::sleep_for(milliseconds(20));
        std::this_thread::sleep_for(milliseconds(500));
        if (pid_t pid = program_in(board.workdir()))
            kill(pid, sig);
    });
    auto r = board.run({"LCD"});
    station.join();
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(calls_of(board, "/dev/tty2"), take_over + give_back);
    auto* vt = board.model_as<sim::VtModel>("/dev/tty2");
    ASSERT_NE(vt, nullptr);
    EXPECT_EQ(vt->active(), 1);
    EXPECT_EQ(vt->mode(), KD_TEXT);
    EXPECT_LT(r.seconds, 6.0) << "not ended by the signal";
}

INSTANTIATE_TEST_SUITE_P(Lcd, LcdSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             return std::string(sigabbrev_np(param_info.param));
                         });

} // namespace
