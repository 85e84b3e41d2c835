// TOUCHPANEL's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_TOUCHPANEL_RECORD_H
#define BOARDTEST_PROBES_TOUCHPANEL_RECORD_H

#include "record.h"

// The panel, unless TSLIB_TSDEVICE names another.
#define TOUCH_DEFAULT_DEVICE "/dev/input/event1"

// Samples the test prints before it ends.
#define TOUCH_SAMPLES 20
// A sample line after its number: time stamp, x, y, pressure.
#define TOUCH_SAMPLE " - %ld.%06ld: %6d %6d %6d"

namespace records {

inline constexpr TestRecord TOUCHPANEL = {
    .name = "TOUCHPANEL",
    .kind = Kind::operator_,
    // The last sample.
    .pass = {shape(RECORD_STRING(TOUCH_SAMPLES) TOUCH_SAMPLE, "{line}", "touchpanel.samples")},
    .missing = "fewer than " RECORD_STRING(TOUCH_SAMPLES) " touch samples",
    .missing_label = "touchpanel.few-samples",
    .fail = {},
    .stderr_label = "",
    .limit = 60,
    .waits = "no wait of its own: waits for a person to touch the panel (" RECORD_STRING(TOUCH_SAMPLES) " samples)",
    .question = "Did the " RECORD_STRING(TOUCH_SAMPLES) " samples follow your stroke across the panel?",
    .prompt = "draw a stroke on the touch panel",
    .devices = {TOUCH_DEFAULT_DEVICE},
    // One person's hands touch the panel and press the keys.
    .apart = {"KEY911", "KEYPOWER"},
};

} // namespace records

#endif
