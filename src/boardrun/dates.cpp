/*
 * Checks a date by fixed positions, separators, digits, then calendar, and stores it only once
 * everything has passed.
 */
#include "dates.h"

namespace boardrun {

namespace {

// The number of `width` digits at `text`, or -1.
int number(const char* text, int width)
{
    int value = 0;
    for (int i = 0; i < width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

bool parse_date(const char* text, size_t n, Date* date)
{
    // The length is tested first, which keeps every fixed offset inside the text.
    if (n != 10 || text[4] != '-' || text[7] != '-')
        return false;
    int year = number(text, 4), month = number(text + 5, 2), day = number(text + 8, 2);
    // The lower bounds also catch the -1 that number() gives for a non-digit.
    if (year < 1970 || month < 1 || month > 12 || day < 1)
        return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // 2000-02-29 passes (28 + 1), 1900-02-29 does not.
    if (day > days[month - 1] + (month == 2 && leap))
        return false;
    if (date)
        *date = Date{year, month, day};
    return true;
}

} // namespace boardrun
