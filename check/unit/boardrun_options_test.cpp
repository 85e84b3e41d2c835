// boardrun's command line and plan files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

using namespace boardrun;

TEST(BoardrunOptions, NamesOptionsAndValues)
{
    Options o = parse_args({"--limit", "GPS=30", "--limit=KEY911=2.5", "--tap", "-", "--junit=r.xml",
                            "--ask", "--board-id", "B-17", "--log-dir", "logs", "GPS", "LED"});
    EXPECT_EQ(o.tests, (std::vector<std::string>{"GPS", "LED"}));
    EXPECT_DOUBLE_EQ(o.limits.at("GPS"), 30);
    EXPECT_DOUBLE_EQ(o.limits.at("KEY911"), 2.5);
    EXPECT_EQ(o.tap, "-");
    EXPECT_EQ(o.junit, "r.xml");
    EXPECT_TRUE(o.ask);
    EXPECT_EQ(o.board_id, "B-17");
    EXPECT_EQ(o.log_dir, "logs");
    EXPECT_EQ(parse_args({"--", "--plan"}).tests, (std::vector<std::string>{"--plan"}));
}

TEST(BoardrunOptions, UsageErrors)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--frobnicate"},
        {"--tap"},
        {"--limit", "GPS"},
        {"--limit", "=3"},
        {"--limit", "GPS=0"},
        {"--limit", "GPS=-1"},
        {"--limit", "GPS=soon"},
        {"--answer-limit", "x"},
        {"--ask=yes"},
        {"--plan", "p", "GPS"},
        {"--tap", "-", "--junit", "-"},
    };
    for (const auto& args : bad)
        EXPECT_THROW(parse_args(args), UsageError) << args[0];
}

TEST(BoardrunPlan, NamesLimitsAndComments)
{
    auto items = parse_plan("# station 3\n\nGPS\nKEY911 30  # a person presses it\n  LCD\t12.5\n",
                            "p.plan");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "GPS");
    EXPECT_EQ(items[0].limit, 0);
    EXPECT_EQ(items[0].line, 3);
    EXPECT_EQ(items[1].name, "KEY911");
    EXPECT_DOUBLE_EQ(items[1].limit, 30);
    EXPECT_EQ(items[2].name, "LCD");
    EXPECT_DOUBLE_EQ(items[2].limit, 12.5);
    EXPECT_EQ(items[2].line, 5);
}

TEST(BoardrunPlan, BadLinesNameFileAndLine)
{
    const std::pair<const char*, const char*> bad[] = {
        {"GPS\nKEY911 30 40\n", "p.plan:2: "},
        {"GPS\n\nLCD soon\n", "p.plan:3: "},
        {"GPS 0\n", "p.plan:1: "},
    };
    for (const auto& b : bad) {
        try {
            parse_plan(b.first, "p.plan");
            ADD_FAILURE() << b.first;
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(b.second, 0), 0u) << e.what();
        }
    }
}
