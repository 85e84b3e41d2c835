#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "dispatch.h"
#include "registry.h"

namespace {

struct NameCase {
    const char* argv0;
    const char* want;
};

TEST(DeriveTestName, FileNameAfterLastSlash)
{
    const NameCase cases[] = {
        {"GPS", "GPS"},
        {"./LCD", "LCD"},
        {"links/GPS", "GPS"},
        {"/usr/bin/LCD", "LCD"},
        {"/opt/station/links/GPS", "GPS"},
        {"a/b/c", "c"},
        {"", ""},
        {"/", ""},
        {"LCD/", ""},
        {"//GPS", "GPS"},
    };
    for (const auto& c : cases) {
        char buf[test_name_size];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_STREQ(derive_test_name(c.argv0, buf), c.want) << c.argv0;
    }
}

TEST(DeriveTestName, CutToSixtyFourBytes)
{
    char buf[test_name_size + 8];
    std::memset(buf, '#', sizeof buf);
    auto& name = reinterpret_cast<char(&)[test_name_size]>(buf);
    std::string long_name = "./" + std::string(70, 'L');
    derive_test_name(long_name.c_str(), name);
    EXPECT_EQ(std::string(buf, test_name_size), std::string(64, 'L'));
    EXPECT_EQ(buf[test_name_size], '#');   // nothing written past the buffer
    // The unterminated buffer selects nothing and is not read past.
    for (const test_entry& t : test_table)
        EXPECT_FALSE(test_name_matches(name, t.name));

    std::string exact = "/" + std::string(63, 'A');
    derive_test_name(exact.c_str(), name);
    EXPECT_EQ(std::strlen(name), 63u);
}

// The build reads the names out of registry.def itself (one installed link
// each, and the list the scripts and checks count by): it must find the
// rows the compiler does, in the same order.
TEST(TestTable, TheBuildsNamesAreTheTables)
{
    std::ifstream names(BOARDTEST_TEST_NAMES);
    ASSERT_TRUE(names) << BOARDTEST_TEST_NAMES;
    std::vector<std::string> listed;
    for (std::string n; std::getline(names, n);)
        listed.push_back(n);
    std::vector<std::string> table;
    for (const test_entry& t : test_table)
        table.push_back(t.name);
    EXPECT_FALSE(table.empty());
    EXPECT_EQ(listed, table);
}

// What the station relies on in every row: an upper-case word that fits
// the name buffer with room to spare, once only, a routine, and banners
// built from the test's tag; DIAL alone shares GSM's tag.
TEST(TestTable, RowsAreWellFormed)
{
    std::set<std::string> seen;
    for (const test_entry& t : test_table) {
        std::string n = t.name;
        EXPECT_TRUE(seen.insert(n).second) << n << " twice";
        EXPECT_FALSE(n.empty());
        EXPECT_LE(n.size(), 10u) << n;
        for (char ch : n)
            EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << n;
        EXPECT_NE(t.routine, nullptr) << n;
        if (n == "DIAL")
            continue;
        EXPECT_EQ(t.start_banner, "[" + n + "] start test");
        EXPECT_EQ(t.end_banner, "[" + n + "] end test");
    }
}

TEST(TestTable, OrderAndTheDialRow)
{
    // The walk starts with the backlight and ends with the battery; GSM
    // comes right before DIAL, whose banners carry the modem's tag.
    EXPECT_STREQ(test_table[0].name, "BACKLIGHT");
    EXPECT_STREQ(test_table[test_count - 1].name, "BATTERY");
    int gsm = -1;
    for (int i = 0; i < test_count; ++i)
        if (std::string(test_table[i].name) == "GSM")
            gsm = i;
    ASSERT_GE(gsm, 0);
    ASSERT_LT(gsm + 1, test_count);
    EXPECT_STREQ(test_table[gsm + 1].name, "DIAL");
    EXPECT_STREQ(test_table[gsm + 1].start_banner, "[GSM] start dial test");
    EXPECT_STREQ(test_table[gsm + 1].end_banner, "[GSM] end dial test");
}

TEST(TestTable, WholeNameCaseSensitiveMatch)
{
    struct Case {
        const char* name;
        const char* selects;   // the one entry it selects, or none
    } cases[] = {
        {"GPS", "GPS"},         {"gps", nullptr},    {"Gps", nullptr},   {"GPS ", nullptr},
        {"GP", nullptr},        {"", nullptr},       {"LED", "LED"},     {"LEDX", nullptr},
        {"DIAL", "DIAL"},       {"GSM", "GSM"},      {"BATTERY", "BATTERY"},
        {"KEY9", nullptr},      {"KEY911", "KEY911"}, {"GPS\n", nullptr},
    };
    for (const auto& c : cases) {
        std::string matched;
        int count = 0;
        for (const test_entry& t : test_table) {
            if (test_name_matches(c.name, t.name)) {
                matched = t.name;
                ++count;
            }
        }
        EXPECT_EQ(matched, c.selects ? c.selects : "") << '"' << c.name << '"';
        EXPECT_LE(count, 1);
    }
}

} // namespace
