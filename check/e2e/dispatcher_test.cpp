// The dispatcher as a station sees it: names, banners, links, exit status,
// and the two modem command lines.
#include <unistd.h>

#include "e2e.h"

namespace {

class EveryName : public ::testing::TestWithParam<std::string> {};

// On the healthy board every name runs its entry between its two banners.
TEST_P(EveryName, RunsBetweenItsBanners)
{
    std::string name = GetParam();
    std::string tag = name == "DIAL" ? "GSM" : name;
    std::string kind = name == "DIAL" ? " dial test" : " test";
    std::string start = "[" + tag + "] start" + kind + "\n";
    std::string end = "[" + tag + "] end" + kind + "\n";

    sim::Board board("healthy");
    std::string why = e2e::unavailable_for(board, name);
    if (!why.empty())
        GTEST_SKIP() << why;
    auto r = board.run({name});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.compare(r.out.size() - end.size(), end.size(), end), 0) << r.out;
    // The start banner is the first line of the test's own output (the modem
    // tool's and the Bluetooth tools' output comes ahead of it on a pipe, see
    // below).
    auto at = r.out.find(start);
    ASSERT_NE(at, std::string::npos) << r.out;
    if (name != "GSM" && name != "DIAL" && name != "BLUETOOTH") {
        EXPECT_EQ(at, 0u) << r.out;
    }
    EXPECT_EQ(r.out.find(start, at + 1), std::string::npos) << "ran twice: " << r.out;
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, EveryName, ::testing::ValuesIn(e2e::test_names()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                             return param_info.param;
                         });

TEST(Dispatcher, EmptyTestsPrintOnlyTheirBanners)
{
    sim::Board board("healthy");
    for (const char* n : {"AUDIO", "NORFLASH", "SDCARD", "SENSOR", "WIRELESS"}) {
        auto r = board.run({n});
        EXPECT_EQ(r.out, e2e::framed(n, "")) << n;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Dispatcher, NamesOutsideTheTableRunNothing)
{
    sim::Board board("healthy");
    for (const char* n : {"gps", "Gps", "audio", "", "GPS ", " GPS", "NOSUCHTEST", "AUDIO\n", "AUDI"}) {
        auto r = board.run({n});
        EXPECT_EQ(r.out, "") << '"' << n << '"';
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Dispatcher, FurtherArgumentsAreIgnored)
{
    auto r = e2e::run("healthy", {"SENSOR", "GPS", "LCD"});
    EXPECT_EQ(r.out, e2e::framed("SENSOR", ""));
    EXPECT_EQ(r.status, 0);
}

TEST(Dispatcher, EmptyArgumentVectorRunsNothing)
{
    sim::Board board("healthy");
    if (!board.program().emulator.empty())
        GTEST_SKIP() << "the emulator cannot start a program without an argument vector";
    sim::RunOptions o;
    o.empty_argv = true;
    auto r = board.run(o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Started through a link, the link's file name (after the last '/')
// selects the test, however the station spelled its path.
TEST(Dispatcher, LinkNameSelectsTheTest)
{
    sim::Board board("healthy");
    std::string exe = sim::boardtest_path();
    ASSERT_EQ(symlink(exe.c_str(), (board.workdir() + "/AUDIO").c_str()), 0);
    ASSERT_EQ(symlink(exe.c_str(), (board.bindir() + "/SDCARD").c_str()), 0);
    std::string long_name = "AUDIO" + std::string(65, 'X');
    ASSERT_EQ(long_name.size(), 70u);
    ASSERT_EQ(symlink(exe.c_str(), (board.workdir() + "/" + long_name).c_str()), 0);

    struct Case {
        std::string exe, argv0;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"./AUDIO", "./AUDIO", {}, e2e::framed("AUDIO", "")},
        {"SDCARD", "SDCARD", {}, e2e::framed("SDCARD", "")},   // bare name found on PATH
        {"./AUDIO", "/usr/bin/AUDIO", {}, e2e::framed("AUDIO", "")},   // full path
        {"./AUDIO", "/opt/station/links/AUDIO", {}, e2e::framed("AUDIO", "")},
        {"./AUDIO", "links/AUDIO/", {}, ""},                   // ends in '/': no file name
        {"./AUDIO", "./AUDIO", {"SENSOR"}, e2e::framed("SENSOR", "")},   // the argument wins
        {"./" + long_name, "./" + long_name, {}, ""},          // cut to 64, selects nothing
        {"./AUDIO", "boardtest/AUDIO", {}, e2e::framed("AUDIO", "")},
    };
    for (const auto& c : cases) {
        sim::RunOptions o;
        o.exe = c.exe;
        o.argv0 = c.argv0;
        o.args = c.args;
        auto r = board.run(o);
        EXPECT_EQ(r.out, c.out) << c.argv0;
        EXPECT_EQ(r.err, "") << c.argv0;
        EXPECT_EQ(r.status, 0) << c.argv0;
    }
}

const std::string cgmr_answer = "AT+CGMR\r\n+CGMR: BSMODEM_V1.0.3 2009-08-13\r\nOK\r\n";
const std::string dial_answer = "dialing 5550100 ... connected\ncall ended\n";

// Nothing is flushed before the shell command: on a pipe the tool's output
// comes ahead of the banner lines printed before it.
TEST(Dispatcher, GsmRunsTheFirmwareQuery)
{
    auto r = e2e::run("healthy", {"GSM"});
    EXPECT_EQ(r.out, cgmr_answer + "[GSM] start test\n print GSM firmware version: \n[GSM] end test\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Dispatcher, DialRunsTheDialOut)
{
    auto r = e2e::run("healthy", {"DIAL"});
    EXPECT_EQ(r.out, dial_answer + "[GSM] start dial test\n[GSM] end dial test\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Dispatcher, ModemToolMissingIsNotDetected)
{
    sim::Board board("gsm-tool-missing");
    auto gsm = board.run({"GSM"});
    EXPECT_EQ(gsm.out, "[GSM] start test\n print GSM firmware version: \n[GSM] end test\n");
    EXPECT_EQ(gsm.err, "sh: 1: celvotool: not found\n");
    EXPECT_EQ(gsm.status, 0);
    auto dial = board.run({"DIAL"});
    EXPECT_EQ(dial.out, "[GSM] start dial test\n[GSM] end dial test\n");
    EXPECT_EQ(dial.err, "sh: 1: celvotool: not found\n");
    EXPECT_EQ(dial.status, 0);
}

TEST(Dispatcher, ModemInputFilesMissingIsNotDetected)
{
    sim::Board board("gsm-files-missing");
    auto gsm = board.run({"GSM"});
    EXPECT_EQ(gsm.out, "[GSM] start test\n print GSM firmware version: \n[GSM] end test\n");
    EXPECT_EQ(gsm.err, "sh: 1: cannot open printCGMR: No such file\n");
    EXPECT_EQ(gsm.status, 0);
    auto dial = board.run({"DIAL"});
    EXPECT_EQ(dial.err, "sh: 1: cannot open dialout: No such file\n");
    EXPECT_EQ(dial.status, 0);
}

} // namespace
