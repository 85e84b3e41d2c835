// A number of seconds as the station's and the simulator's command lines
// take it: decimal digits with an optional fraction ("30", "2.5"), above 0
// and at most `max`.  No sign, blank, exponent ("1e2"), hexadecimal
// ("0x10"), "inf" or "nan", all of which strtod alone would take.
#ifndef BOARDTEST_SECONDS_H
#define BOARDTEST_SECONDS_H

#include <cstddef>
#include <cstdlib>

enum class SecondsText { ok, not_positive, above_max };

inline SecondsText parse_decimal_seconds(const char* text, size_t n, double max, double& seconds)
{
    size_t i = 0, digits = 0, fraction = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9')
        ++i, ++digits;
    bool point = i < n && text[i] == '.';
    if (point)
        for (++i; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
            ++fraction;
    if (digits == 0 || i != n || (point && fraction == 0))
        return SecondsText::not_positive;
    double v = std::strtod(text, nullptr);
    if (v <= 0)
        return SecondsText::not_positive;
    if (v > max)
        return SecondsText::above_max;
    seconds = v;
    return SecondsText::ok;
}

#endif
