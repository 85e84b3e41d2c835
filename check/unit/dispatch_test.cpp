#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dispatch.h"

namespace {

struct NameCase {
    const char* argv0;
    const char* want;
};

TEST(DeriveTestName, TextAfterFirstSlash)
{
    const NameCase cases[] = {
        {"GPS", "GPS"},
        {"./LCD", "LCD"},
        {"/usr/bin/LCD", "usr/bin/LCD"},
        {"bin/GPS", "GPS"},
        {"a/b/c", "b/c"},
        {"", ""},
        {"/", ""},
        {"LCD/", ""},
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
    for (int i = 0; i < test_count; ++i)
        EXPECT_FALSE(test_name_matches(name, i));

    std::string exact = "/" + std::string(63, 'A');
    derive_test_name(exact.c_str(), name);
    EXPECT_EQ(std::strlen(name), 63u);
}

TEST(TestTable, NamesAndBannersInOrder)
{
    const char* names[test_count] = {"BACKLIGHT", "LED",      "KEY911",   "KEYPOWER", "RTC",
                                     "VIBRATOR",  "NORFLASH", "SENSOR",   "SDCARD",   "TOUCHPANEL",
                                     "LCD",       "AUDIO",    "GPS",      "GSM",      "DIAL",
                                     "BLUETOOTH", "WIRELESS", "GRAPHICS", "BATTERY"};
    for (int i = 0; i < test_count; ++i) {
        std::string n = names[i];
        EXPECT_STREQ(test_table[i].name, names[i]);
        std::string tag = n == "DIAL" ? "[GSM]" : "[" + n + "]";
        std::string kind = n == "DIAL" ? " dial test" : " test";
        EXPECT_EQ(test_table[i].start_banner, tag + " start" + kind);
        EXPECT_EQ(test_table[i].end_banner, tag + " end" + kind);
    }
}

TEST(TestTable, WholeNameCaseSensitiveMatch)
{
    struct Case {
        const char* name;
        int index;   // the one entry it selects, or -1
    } cases[] = {
        {"GPS", 12},  {"gps", -1},     {"Gps", -1},      {"GPS ", -1}, {"GP", -1},
        {"", -1},     {"LED", 1},      {"LEDX", -1},     {"DIAL", 14}, {"GSM", 13},
        {"BATTERY", 18}, {"KEY9", -1}, {"KEY911", 2},
    };
    for (const auto& c : cases) {
        int matched = -1, count = 0;
        for (int i = 0; i < test_count; ++i) {
            if (test_name_matches(c.name, i)) {
                matched = i;
                ++count;
            }
        }
        EXPECT_EQ(matched, c.index) << '"' << c.name << '"';
        EXPECT_LE(count, 1);
    }
}

} // namespace
