// boardrun's command line and plan files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "options.h"

using namespace boardrun;

namespace {

// Feeds command lines, seconds, plan text, --via text and fixture text to their readers, and
// checks both what comes out and how bad input is refused. The readers share one shape: they
// return a bool, fill an output argument and leave a message in an error string. Plans and
// fixtures arrive as strings, with a label that the messages put in front. Apart from the table of
// --via texts, messages are compared whole, so rewording one in the program means changing its row
// here.
bool parse(const std::vector<const char*>& args, Options& o, Str& error)
{
    // The vector begins at the first option, with no program name before it, and no null closes
    // it, so parse_args has to go by the count.
    return parse_args(static_cast<int>(args.size()), args.data(), o, error);
}

} // namespace

TEST(BoardrunOptions, NamesOptionsAndValues)
{
    Options o;
    Str error;
    // Values come both as the next word and after '='. In --limit=KEY911=2.5 the first '=' ends
    // the option's name and the second parts the test from its seconds. A lone "-" counts as a
    // value although it begins with a dash.
    ASSERT_TRUE(parse({"--limit", "GPS=30", "--limit=KEY911=2.5", "--tap", "-", "--junit=r.xml", "--ask",
                       "--board-id", "B-17", "--log-dir", "logs", "GPS", "LED"},
                      o, error))
        << error.c_str();
    ASSERT_EQ(o.tests.size(), 2u);
    EXPECT_STREQ(o.tests[0].c_str(), "GPS");
    EXPECT_STREQ(o.tests[1].c_str(), "LED");
    ASSERT_EQ(o.limits.size(), 2u);
    EXPECT_STREQ(o.limits[0].name.c_str(), "GPS");
    EXPECT_DOUBLE_EQ(o.limits[0].seconds, 30);
    EXPECT_STREQ(o.limits[1].name.c_str(), "KEY911");
    EXPECT_DOUBLE_EQ(o.limits[1].seconds, 2.5);
    EXPECT_STREQ(o.tap.c_str(), "-");
    EXPECT_STREQ(o.junit.c_str(), "r.xml");
    EXPECT_TRUE(o.ask);
    EXPECT_STREQ(o.board_id.c_str(), "B-17");
    EXPECT_STREQ(o.log_dir.c_str(), "logs");
    // A second Options, so that the count of one below is of this parse alone. After "--" even a
    // known option such as --plan is a test name.
    Options after_dashes;
    ASSERT_TRUE(parse({"--", "--plan"}, after_dashes, error));
    ASSERT_EQ(after_dashes.tests.size(), 1u);
    EXPECT_STREQ(after_dashes.tests[0].c_str(), "--plan");
}

TEST(BoardrunOptions, UsageErrors)
{
    // Each row pairs the arguments with the full message. "=3" is refused for its empty name,
    // while "GPS=0" has a good form and fails on its number, so that message names the test.
    const std::pair<std::vector<const char*>, const char*> bad[] = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--tap"}, "option --tap needs a value"},
        {{"--limit", "GPS"}, "--limit needs NAME=SECONDS, not 'GPS'"},
        {{"--limit", "=3"}, "--limit needs NAME=SECONDS, not '=3'"},
        {{"--limit", "GPS=0"}, "--limit GPS: '0' is not a positive number of seconds"},
        {{"--limit", "GPS=-1"}, "--limit GPS: '-1' is not a positive number of seconds"},
        {{"--limit", "GPS=soon"}, "--limit GPS: 'soon' is not a positive number of seconds"},
        {{"--limit", "GPS=inf"}, "--limit GPS: 'inf' is not a positive number of seconds"},
        {{"--answer-limit", "x"}, "--answer-limit: 'x' is not a positive number of seconds"},
        {{"--ask=yes"}, "option --ask takes no value"},
        {{"--plan", "p", "GPS"}, "give test names or --plan, not both"},
        {{"--tap", "-", "--junit", "-"}, "only one report can go to standard output"},
        // A missing value is not taken from the next option.
        {{"--tap", "--junit", "r.xml"}, "option --tap needs a value"},
        {{"--plan", "--ask"}, "option --plan needs a value"},
        // An empty name is no file.
        {{"--tap", ""}, "option --tap needs a file name, not ''"},
        {{"--plan="}, "option --plan needs a file name, not ''"},
        {{"--junit", ""}, "option --junit needs a file name, not ''"},
        {{"--log-dir", ""}, "option --log-dir needs a file name, not ''"},
        {{"--boardtest", ""}, "option --boardtest needs a file name, not ''"},
        {{"--frob\x1b[2J"}, "unknown option --frob\\x1b[2J"},
    };
    for (const auto& b : bad) {
        // Both outputs are new for each row, so a test name or report set by one refused command
        // line cannot cause the refusal of the next.
        Options o;
        Str error;
        EXPECT_FALSE(parse(b.first, o, error)) << b.second;
        EXPECT_STREQ(error.c_str(), b.second);
    }
}

// Limits are decimal seconds above 0 and at most a day.
TEST(BoardrunOptions, LimitsAreDecimalSecondsUpToADay)
{
    // 86400 itself is still allowed, and leading zeros do not make a number octal: "007" is 7.
    const std::pair<const char*, double> good[] = {
        {"30", 30}, {"2.5", 2.5}, {"0.25", 0.25}, {"86400", 86400}, {"007", 7},
    };
    for (const auto& g : good) {
        double v = 0;
        Str error;
        EXPECT_TRUE(parse_seconds(g.first, "x", v, error)) << g.first << ": " << error.c_str();
        EXPECT_DOUBLE_EQ(v, g.second) << g.first;
    }
    // Form is judged before size. "1e308" is huge but has an exponent, so it is called no positive
    // number; "86400.5" and the row of nines are well formed and get the message about a day. A
    // decimal point needs digits on both sides, which rules out "5." and ".5".
    const std::pair<const char*, const char*> bad[] = {
        {"1e308", "x: '1e308' is not a positive number of seconds"},
        {"0x10", "x: '0x10' is not a positive number of seconds"},
        {"1e3", "x: '1e3' is not a positive number of seconds"},
        {"+5", "x: '+5' is not a positive number of seconds"},
        {" 5", "x: ' 5' is not a positive number of seconds"},
        {"5 ", "x: '5 ' is not a positive number of seconds"},
        {"5.", "x: '5.' is not a positive number of seconds"},
        {".5", "x: '.5' is not a positive number of seconds"},
        {"nan", "x: 'nan' is not a positive number of seconds"},
        {"0.0", "x: '0.0' is not a positive number of seconds"},
        {"", "x: '' is not a positive number of seconds"},
        {"86400.5", "x: '86400.5' is more than 86400 seconds (a day)"},
        {"99999999999999999999999", "x: '99999999999999999999999' is more than 86400 seconds (a day)"},
    };
    for (const auto& b : bad) {
        double v = 0;
        Str error;
        EXPECT_FALSE(parse_seconds(b.first, "x", v, error)) << b.first;
        EXPECT_STREQ(error.c_str(), b.second);
    }
}

TEST(BoardrunPlan, NamesLimitsAndComments)
{
    List<PlanItem> items;
    Str error;
    ASSERT_TRUE(parse_plan("# station 3\n\nGPS\nKEY911 30  # a person presses it\n  LCD\t12.5\r\n",
                           "p.plan", items, error))
        << error.c_str();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_STREQ(items[0].name.c_str(), "GPS");
    // 0 means that the line gave no limit. It cannot be mistaken for a given one, since a plan
    // line "GPS 0" is refused.
    EXPECT_EQ(items[0].limit, 0);
    EXPECT_EQ(items[0].line, 3);
    EXPECT_STREQ(items[1].name.c_str(), "KEY911");
    EXPECT_DOUBLE_EQ(items[1].limit, 30);
    EXPECT_STREQ(items[2].name.c_str(), "LCD");
    EXPECT_DOUBLE_EQ(items[2].limit, 12.5);
    EXPECT_EQ(items[2].line, 5);
}

TEST(BoardrunPlan, BandOfAReading)
{
    List<PlanItem> items;
    Str error;
    // The band and the seconds may come in either order, and a test may be listed more than once.
    // In "-5-10" the first dash is a sign and the second parts the ends, giving -5 to 10; "7-7" is
    // a band of a single value.
    ASSERT_TRUE(parse_plan("BATTERY band=3600-4300\nBATTERY 20 band=-5-10\nBATTERY band=7-7 12\nGPS\n",
                           "p.plan", items, error))
        << error.c_str();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0].banded);
    EXPECT_EQ(items[0].band_low, 3600);
    EXPECT_EQ(items[0].band_high, 4300);
    EXPECT_EQ(items[0].limit, 0);
    EXPECT_EQ(items[1].band_low, -5);
    EXPECT_EQ(items[1].band_high, 10);
    EXPECT_DOUBLE_EQ(items[1].limit, 20);
    EXPECT_EQ(items[2].band_low, 7);
    EXPECT_DOUBLE_EQ(items[2].limit, 12);
    EXPECT_FALSE(items[3].banded);
}

TEST(BoardrunPlan, BadLinesNameFileAndLine)
{
    const std::pair<const char*, const char*> bad[] = {
        {"GPS\nKEY911 30 40 # x\n", "p.plan:2: expected NAME [SECONDS], got 'KEY911 30 40'"},
        {"GPS\n\nLCD soon\n", "p.plan:3: 'soon' is not a positive number of seconds"},
        {"GPS 0\n", "p.plan:1: '0' is not a positive number of seconds"},
        {"BATTERY band=4500-3000\n", "p.plan:1: 'band=4500-3000' is not a band of whole numbers LOW-HIGH"},
        {"BATTERY band=3000\n", "p.plan:1: 'band=3000' is not a band of whole numbers LOW-HIGH"},
        {"BATTERY band=3k-4k\n", "p.plan:1: 'band=3k-4k' is not a band of whole numbers LOW-HIGH"},
        {"BATTERY band=-\n", "p.plan:1: 'band=-' is not a band of whole numbers LOW-HIGH"},
        {"BATTERY band=1-2 band=3-4\n", "p.plan:1: 'band=3-4' is not a band of whole numbers LOW-HIGH (one band a line)"},
        {"BATTERY 10 20 band=1-2\n", "p.plan:1: expected NAME [SECONDS], got 'BATTERY 10 20 band=1-2'"},
        {"GPS 1e308\n", "p.plan:1: '1e308' is not a positive number of seconds"},
        {"GPS 0x10\n", "p.plan:1: '0x10' is not a positive number of seconds"},
        {"GPS\x1b[2J 1 2\n", "p.plan:1: expected NAME [SECONDS], got 'GPS\\x1b[2J 1 2'"},
    };
    for (const auto& b : bad) {
        List<PlanItem> items;
        Str error;
        EXPECT_FALSE(parse_plan(b.first, "p.plan", items, error)) << b.first;
        EXPECT_STREQ(error.c_str(), b.second);
    }
}

TEST(BoardrunOptions, ViaIsSplitLikeAShellWithoutOne)
{
    // An empty list can stand for a refusal because a text without words, such as the row of
    // blanks, is itself refused. Quoted pieces that touch join into one word, so 'it''s' gives
    // its, and "" gives an empty word. $HOME and * stay as typed. Within double quotes a backslash
    // goes before a quote or a dollar sign but stays before x. A backslash before a line end
    // disappears with it, and so does one that ends the text.
    struct Case {
        const char* text;
        std::vector<std::string> words;  // empty: refused
    } cases[] = {
        {"ssh -tt root@board", {"ssh", "-tt", "root@board"}},
        {"  boardsim\t--scenario  gps-weak --exec ", {"boardsim", "--scenario", "gps-weak", "--exec"}},
        {"ssh 'root@board two' \"a \\\"b\\\" \\$HOME \\x\"", {"ssh", "root@board two", "a \"b\" $HOME \\x"}},
        {"run a\\ b 'it''s' \"\" $HOME *", {"run", "a b", "its", "", "$HOME", "*"}},
        {"env \\\n", {"env"}},
        {"env \\\nboardsim \\", {"env", "boardsim"}},
        {"ssh 'open", {}},
        {"ssh \"open", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        List<Str> words;
        Str error;
        bool ok = split_words(c.text, words, error);
        EXPECT_EQ(ok, !c.words.empty()) << c.text << ": " << error.c_str();
        // Copied by length into standard strings, so the whole list can be compared at once and
        // printed when it differs.
        std::vector<std::string> got;
        for (const Str& w : words)
            got.push_back(std::string(w.c_str(), w.size()));
        if (ok)
            EXPECT_EQ(got, c.words) << c.text;
        else
            EXPECT_NE(std::string(error.c_str()).find("--via: "), std::string::npos) << c.text;
    }
    // What is refused is shown without the bytes that drive a terminal.
    List<Str> words;
    Str error;
    // The quote that is never closed causes the refusal; the message then quotes the whole text,
    // with the escape and bell bytes spelled out as \x1b and \x07.
    EXPECT_FALSE(split_words("ssh '\x1b]0;owned\x07", words, error));
    EXPECT_STREQ(error.c_str(), "--via: no closing ' in 'ssh '\\x1b]0;owned\\x07'");
}

// A NUL would end the name for everything after the plan's reader.
TEST(BoardrunPlan, NulBytesAreRefused)
{
    // The lengths are given because a string built from a bare literal would stop at the first
    // NUL. "BATTERY", the NUL, "junk" and the line end make 7 + 1 + 4 + 1 = 13 bytes. A NUL is
    // refused inside a comment too.
    const std::pair<std::string, const char*> bad[] = {
        {std::string("BATTERY\0junk\n", 13), "p.plan:1: a NUL byte in the line"},
        {std::string("GPS\n# \0\n", 9), "p.plan:2: a NUL byte in the line"},
        {std::string("GPS 3\0", 6), "p.plan:1: a NUL byte in the line"},
    };
    for (const auto& b : bad) {
        List<PlanItem> items;
        Str error;
        // The length goes along here as well; without it parse_plan would see just "BATTERY" and
        // accept the line.
        EXPECT_FALSE(parse_plan(Str(b.first.data(), b.first.size()), "p.plan", items, error)) << b.second;
        EXPECT_STREQ(error.c_str(), b.second);
    }
}

// A fixture's slots, a line each: the name, then how to reach its board.
TEST(BoardrunFixture, SlotsAndTheirErrors)
{
    List<FixtureSlot> slots;
    Str error;
    ASSERT_TRUE(parse_fixture("# two boards\n\nslot-1  ssh -tt 'root@board 1'\r\n\tslot-2\tboardsim --on slot-2 --exec  \n"
                              "bench.3\n",
                              "fixture f", slots, error))
        << error.c_str();
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_STREQ(slots[0].name.c_str(), "slot-1");
    ASSERT_EQ(slots[0].via.size(), 3u);
    // The words are already split and unquoted, so the blank inside the quotes stays within the
    // third word.
    EXPECT_STREQ(slots[0].via[2].c_str(), "root@board 1");
    // via_text keeps the command unsplit, without the blanks around it.
    EXPECT_STREQ(slots[1].via_text.c_str(), "boardsim --on slot-2 --exec");
    // A bare name is a valid slot with no words, although split_words refuses a text that has
    // none.
    EXPECT_EQ(slots[2].via.size(), 0u);

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "fixture f: no slot in the fixture"},
        {"# nothing\n", "fixture f: no slot in the fixture"},
        {"a x\na y\n", "fixture f line 2: slot a is named twice"},
        {"../up x\n", "fixture f line 1: slot name '../up' is not 1 to 32 letters, digits, '.', '_' or '-'"},
        {"s<b> x\n", "fixture f line 1: slot name 's<b>' is not 1 to 32 letters, digits, '.', '_' or '-'"},
        {"s1 ssh 'open\n", "fixture f line 1: --via: no closing ' in 'ssh 'open'"},
        {"a\nb\nc\nd\ne\nf\ng\nh\ni\n", "fixture f line 9: a fixture holds at most 8 slots"},
    };
    for (const Case& c : cases) {
        // The message is cleared so that an old one cannot match. The slots are not: the list
        // still holds the three from above when the empty text is read, and that text must be
        // refused all the same.
        error = Str();
        EXPECT_FALSE(parse_fixture(c.text, "fixture f", slots, error)) << c.text;
        EXPECT_STREQ(error.c_str(), c.error) << c.text;
    }
}
