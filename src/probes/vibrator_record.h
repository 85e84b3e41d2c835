// VIBRATOR's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_VIBRATOR_RECORD_H
#define BOARDTEST_PROBES_VIBRATOR_RECORD_H

#include "record.h"

#define VIBRATOR_PATH "/sys/class/leds/vexa1:vibrator/brightness"

#define VIBRATOR_ERROR "[VIBRATOR] error"

// Seconds the motor runs.
#define VIBRATOR_RUN_SECONDS 2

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
    .waits = RECORD_STRING(VIBRATOR_RUN_SECONDS) " s: the motor runs " RECORD_STRING(VIBRATOR_RUN_SECONDS) " s",
    .question = "Did the vibrator run for about " RECORD_WORD(VIBRATOR_RUN_SECONDS) " seconds?",
    .prompt = "",
    .devices = {VIBRATOR_PATH},
    // The running motor loads the battery.
    .apart = {"BATTERY"},
};

static_assert(VIBRATOR.limit > VIBRATOR_RUN_SECONDS, "VIBRATOR's limit leaves room for the motor's run");

} // namespace records

#endif
