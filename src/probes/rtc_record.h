// RTC's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_RTC_RECORD_H
#define BOARDTEST_PROBES_RTC_RECORD_H

#include "record.h"

#define RTC_SETTIME_PATH "/sys/class/rtc/rtc0/settime"
#define RTC_READTIME_PATH "/sys/class/rtc/rtc0/readtime"

#define RTC_WRITE "[RTC] write : "
#define RTC_READ "[RTC] read : "

// Its steps, write then read (an attribute each): each waits
// RTC_STEP_SECONDS after its label, then shows the attribute with a cat
// command.  RTC_WAIT_SECONDS is what the steps wait together.
#define RTC_STEPS 2
#define RTC_STEP_SECONDS 2
#define RTC_WAIT_SECONDS 4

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
    .waits = RECORD_STRING(RTC_WAIT_SECONDS) " s: " RECORD_WORD(RTC_STEPS) " " RECORD_STRING(RTC_STEP_SECONDS)
             " s waits, plus " RECORD_WORD(RTC_STEPS) " cat commands",
    .question = "Did the clock show its write time, then a read time about " RECORD_STRING(RTC_STEP_SECONDS)
                " s later?",
    .prompt = "",
    .devices = {RTC_SETTIME_PATH, RTC_READTIME_PATH},
    .apart = {},
};

static_assert(RTC_WAIT_SECONDS == RTC_STEPS * RTC_STEP_SECONDS, "the steps' wait is their seconds");
static_assert(listed(RTC.devices) == RTC_STEPS, "one attribute per step");
static_assert(RTC.limit > RTC_WAIT_SECONDS, "RTC's limit leaves room for its wait");

} // namespace records

#endif
