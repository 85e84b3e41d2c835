// RTC's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_RTC_RECORD_H
#define BOARDTEST_PROBES_RTC_RECORD_H

#include "record.h"

#define RTC_SETTIME_PATH "/sys/class/rtc/rtc0/settime"
#define RTC_READTIME_PATH "/sys/class/rtc/rtc0/readtime"

#define RTC_WRITE "[RTC] write : "
#define RTC_READ "[RTC] read : "

namespace records {

inline constexpr TestRecord RTC = {
    .name = "RTC",
    .kind = Kind::operator_,
    .pass = {prefix(RTC_WRITE, "{line}", "rtc.write")},
    .missing = "no write line",
    .missing_label = "rtc.no-write",
    .fail = {},
    .stderr_label = "rtc.stderr",
    .limit = 15,
    .waits = "4 s: two 2 s waits, plus two cat commands",
    .question = "Did the clock show its write time, then a read time about 2 s later?",
    .prompt = "",
    .devices = {RTC_SETTIME_PATH, RTC_READTIME_PATH},
    .apart = {},
};

} // namespace records

#endif
