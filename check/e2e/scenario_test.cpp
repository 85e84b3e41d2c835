// The scenario language of the simulated board.
#include <unistd.h>

#include <stdexcept>

#include "e2e.h"

namespace {

TEST(Scenario, LaterLinesReplaceAndRemove)
{
    // Seven lines leave three items: describe fills the description instead of making one, the
    // second x replaces the first, and remove takes y out.
    auto s = sim::parse_scenario(
        "describe \"two attrs\"\n"
        "attr /sys/a/x \"1\\n\"   # comment\n"
        "attr /sys/a/y \"with blank\"\n"
        "attr /sys/a/x \"2\"\n"
        "remove /sys/a/y\n"
        "node /dev/ttyS0 pty speed=9600 text=\"a b\"\n"
        "env TSLIB_TSDEVICE \"\"\n");
    EXPECT_EQ(s.description, "two attrs");
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_EQ(s.items[0].key, "/sys/a/x");
    EXPECT_EQ(s.items[0].text, "2");
    EXPECT_EQ(s.items[1].model, "pty");
    EXPECT_EQ(s.items[1].params.get("text"), "a b");
    EXPECT_EQ(s.items[1].params.get_int("speed", 0), 9600);
    EXPECT_EQ(s.items[2].kind, sim::Item::env);
    EXPECT_EQ(s.items[2].text, "");
}

TEST(Scenario, Escapes)
{
    // The C++ literal doubles each backslash, so unescape is given the two-character forms
    // themselves; \x41 gives A and \x7e gives ~.
    EXPECT_EQ(sim::unescape("a\\r\\n\\t\\\\\\\"\\x41\\x7e"), std::string("a\r\n\t\\\"A~"));
    // The expected string is built by count because one made from the literal "\0" would stop at
    // the NUL and be empty.
    EXPECT_EQ(sim::unescape("\\0"), std::string(1, '\0'));
}

TEST(Scenario, BadLinesNameFileAndLine)
{
    for (const char* text : {"bogus x\n", "attr /etc/passwd x\n", "attr /sys/x\n", "node /dev/x\n",
                             "attr /sys/x \"open\n", "include no-such-scenario\n",
                             "expect GPS fail\n", "expect GPS maybe \"x\"\n", "expect gps fail \"x\"\n",
                             "expect GPS fail \"x\" y\n", "uses GPS\n", "uses GPS /etc/passwd\n",
                             "uses G-PS /dev/x\n"}) {
        // Acceptance is recorded without leaving the loop, so the remaining texts are still tried.
        // An exception not derived from std::runtime_error is not caught here and fails the whole
        // test.
        try {
            sim::parse_scenario(std::string("describe d\n") + text, "t");
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            // With a start position of 0, rfind can match only at the front, so this is a prefix
            // test: "t" is the name passed to the parser, and 2 is the bad line's place after
            // "describe d".
            EXPECT_EQ(std::string(e.what()).rfind("t:2: ", 0), 0u) << e.what();
        }
    }
}

// What a station gives each test is the file's own word: an including
// scenario does not inherit it.  The devices each test opens ("uses") are
// the board's, so they come with the include.  Neither makes anything on
// the board.
TEST(Scenario, ExpectLinesAreTheFilesOwnUsesLinesAreInherited)
{
    auto s = sim::parse_scenario("describe d\ninclude healthy\n"
                                 "expect GSM fail \"standard error: \\\"x\\\"\"\n"
                                 "expect DIAL error \"\"\nexpect GSM fail \"again\"\n",
                                 "t");
    // The healthy scenario has expect lines of its own, as the last check shows, so a count of
    // three means the include brought none of them in.
    ASSERT_EQ(s.expects.size(), 3u);
    EXPECT_EQ(s.expects[0].test, "GSM");
    EXPECT_EQ(s.expects[0].verdict, "fail");
    EXPECT_EQ(s.expects[0].reason, "standard error: \"x\"");
    // Lines are counted in the including text alone: describe is 1, include is 2, and the first
    // expect is 3, however long the included scenario is.
    EXPECT_EQ(s.expects[0].where, "t:3");
    // GSM has two expect lines but is listed once, at its first place.
    EXPECT_EQ(sim::expected_tests(s), (std::vector<std::string>{"GSM", "DIAL"}));
    EXPECT_EQ(s.items.size(), sim::load_scenario("healthy").items.size());
    bool lcd_fb = false;
    for (const auto& u : s.uses)
        lcd_fb |= u.first == "LCD" && u.second == "/dev/fb0";
    EXPECT_TRUE(lcd_fb);
    // A test added to the program needs an expect line in the healthy scenario too, or these
    // counts part.
    EXPECT_EQ(sim::load_scenario("healthy").expects.size(), e2e::test_names().size());
}

TEST(Scenario, EveryShippedScenarioBuildsABoard)
{
    auto all = sim::list_scenarios();
    ASSERT_FALSE(all.empty());
    bool healthy = false;
    for (const auto& s : all) {
        EXPECT_FALSE(s.description.empty()) << s.name;
        healthy |= s.name == "healthy";
        sim::Board board(s);   // throws on an unknown model or program
    }
    EXPECT_TRUE(healthy);
}

// A model is found where its name says: sim/models/NAME.cpp ('-' as '_').
TEST(Models, EachIsInTheFileOfItsName)
{
    // Without this, an empty list would pass the loop with nothing checked.
    ASSERT_FALSE(sim::models().empty());
    for (const auto& m : sim::models()) {
        std::string file = m.name + ".cpp";
        for (char& c : file)
            if (c == '-')
                c = '_';
        EXPECT_EQ(m.file, file) << m.name;
        // Addresses are compared, so the lookup must return the list's own entry; two models
        // sharing a name would fail for one of them.
        EXPECT_EQ(sim::find_model(m.name), &m);
    }
    EXPECT_EQ(sim::find_model("no-such-model"), nullptr);
}

// The program sees only the scenario's board: attributes and files it
// gives, no /dev node it does not, and a PATH of its own.
TEST(Board, ProgramSeesOnlyTheScenario)
{
    sim::Board board(sim::parse_scenario("attr /sys/class/x/value \"42\\n\"\n"
                                         "attr-write-fails /sys/class/x/broken\n"
                                         "node /dev/ttyX pty\n"
                                         "file note \"hello\"\n"
                                         "env GREETING hi\n"));
    sim::RunOptions o;
    o.exe = "/bin/sh";
    o.argv0 = "sh";
    // The attribute's text ends its own line, but the note has no line end, so a bare echo
    // supplies it. The note is opened by a relative path, so it must lie in the program's working
    // directory.
    o.args = {"-c",
              "cat /sys/class/x/value; cat note; echo; echo $GREETING; "
              "test -e /dev/ttyX && echo tty; test -e /dev/tty0 || echo no-tty0; "
              "test -e /dev/fb0 || echo no-fb0; echo 1 > /sys/class/x/broken || echo write-failed; "
              "case $PATH in */boardsim.*/bin) echo own-path;; esac"};
    auto r = board.run(o);
    EXPECT_EQ(r.out, "42\nhello\nhi\ntty\nno-tty0\nno-fb0\nwrite-failed\nown-path\n");
    // The shell's status is that of its last command, and a case with no matching pattern also
    // gives 0, so a failed step shows in the text above and not here.
    EXPECT_EQ(r.status, 0);
}

TEST(Board, TimeoutKillsTheProgram)
{
    sim::Board board(sim::parse_scenario(""));
    sim::RunOptions o;
    o.exe = "/bin/sleep";
    o.argv0 = "sleep";
    o.args = {"30"};
    o.timeout = 0.5;
    auto r = board.run(o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(r.signaled);
    // The limit lies well above the 0.5 timeout, leaving room for a slow machine, and well below
    // the 30 that waiting out the sleep would take.
    EXPECT_LT(r.seconds, 10);
}

} // namespace
