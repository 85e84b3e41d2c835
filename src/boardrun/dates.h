// Calendar dates as boardrun takes them from a person or a URL: the days
// its records can hold.
#ifndef BOARDRUN_DATES_H
#define BOARDRUN_DATES_H

#include <cstddef>

namespace boardrun {

struct Date {
    int year = 0, month = 0, day = 0;
};

// Whether the `n` bytes at `text` are a day YYYY-MM-DD of the calendar:
// a year from 1970 to 9999, a month from 1 to 12, a day that month has
// (29 February in leap years only).  The day goes into `date` if given.
bool parse_date(const char* text, size_t n, Date* date = nullptr);

} // namespace boardrun

#endif
