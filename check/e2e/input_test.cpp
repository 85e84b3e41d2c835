// Key and touch panel tests on the simulated board's input event devices.
#include <linux/input.h>

#include <regex>

#include "e2e.h"
#include "evdev.h"

namespace {

// ---- keys ------------------------------------------------------------------

struct KeyCase {
    const char* test;
    const char* device;
};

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
    EXPECT_EQ(dev->bytes_read(), 2 * sizeof(input_event));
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
    EXPECT_EQ(board.model_as<sim::EvdevNode>(k.device)->bytes_read(), 64 * sizeof(input_event));
}

// The wait has no time limit: a press that comes later ends it then.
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
    auto r = e2e::run("key-read-fails", {k.test});
    EXPECT_EQ(r.out, tag + " start test\n" + tag + " Waiting For Key Press\n" + tag + " \n");
    EXPECT_EQ(r.err, "\nevtest: error reading: Input/output error\n");
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Input, Keys, ::testing::ValuesIn(key_cases),
                         [](const ::testing::TestParamInfo<KeyCase>& param_info) {
                             return std::string(param_info.param.test);
                         });

} // namespace
