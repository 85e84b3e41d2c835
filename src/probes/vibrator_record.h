// VIBRATOR's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_VIBRATOR_RECORD_H
#define BOARDTEST_PROBES_VIBRATOR_RECORD_H

#include "record.h"

#define VIBRATOR_PATH "/sys/class/leds/vexa1:vibrator/brightness"

#define VIBRATOR_ERROR "[VIBRATOR] error"

namespace records {

inline constexpr TestRecord VIBRATOR = {
    .name = "VIBRATOR",
    .kind = Kind::operator_,
    .pass = {},
    .missing = "",
    .missing_label = "",
    .fail = {line(VIBRATOR_ERROR, "vibrator attribute cannot be opened or written", "vibrator.error")},
    .stderr_label = "",
    .limit = 10,
    .waits = "2 s: the motor runs 2 s",
    .question = "Did the vibrator run for about two seconds?",
    .prompt = "",
    .devices = {VIBRATOR_PATH},
    // The running motor loads the battery.
    .apart = {"BATTERY"},
};

} // namespace records

#endif
