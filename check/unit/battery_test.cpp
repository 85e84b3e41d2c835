// The battery test's arithmetic: a reading from an attribute text and the
// verdict on the single-precision sum of ten readings.
#include <gtest/gtest.h>

#include <string>

#include "probes/battery.h"

namespace {

TEST(VoltageReading, LeadingDecimalInteger)
{
    const struct {
        const char* text;
        long want;
    } cases[] = {
        {"4012\n", 4012}, {" \t+4012 mV", 4012}, {"-13\n", -13}, {"12ab", 12},
        {"n/a\n", 0},     {"", 0},                {"0x1F", 0},   {"\n\n7", 7},
        {"99999999", 99999999}, {"-9999999", -9999999}, {"- 5", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(voltage_reading(c.text), c.want) << '"' << c.text << '"';
}

struct VerdictCase {
    float sum;
    const char* text;
    int result;
};

TEST(VoltageVerdict, JudgesTheExactSumAndAverage)
{
    const VerdictCase cases[] = {
        {40120.0f, "[BATTERY] 4012 V\n", 1},
        {129.0f, "[BATTERY] 12 V\n", 1},     // 12.9: the whole part only
        {-129.0f, "[BATTERY] -12 V\n", 1},   // toward zero, not down
        {5.0f, "[BATTERY] 0 V\n", 1},        // a sum that is not 0 is a voltage
        {-5.0f, "[BATTERY] 0 V\n", 1},
        {0.0f, "[BATTERY] 0 V : Fail", 1},
        {-0.0f, "[BATTERY] 0 V : Fail", 1},
        {655360.0f, "[BATTERY] 65536 V : Fail", 0},
        {655359.0f, "[BATTERY] 65535 V\n", 1},
        {655361.0f, "[BATTERY] 65536 V\n", 1},   // 65536.1 is not exactly 65536
        {-655360.0f, "[BATTERY] -65536 V\n", 1},
        {999999990.0f, "[BATTERY] 100000000 V\n", 1},   // ten of 99999999, in float
    };
    for (const auto& c : cases) {
        char text[40] = "unchanged";
        EXPECT_EQ(voltage_verdict(c.sum, text, sizeof text), c.result) << c.sum;
        EXPECT_EQ(std::string(text), c.text) << c.sum;
    }
}

} // namespace
