// The records of KEY911 and KEYPOWER: what they print, how a station judges
// them, their limits.
#ifndef BOARDTEST_PROBES_KEYS_RECORD_H
#define BOARDTEST_PROBES_KEYS_RECORD_H

#include "record.h"

#define KEY911_DEVICE "/dev/input/event0"
#define KEYPOWER_DEVICE "/dev/input/event2"

// Each key's tag starts its lines; the verdict follows the tag and a blank.
#define KEY911_TAG "[KEY911]"
#define KEYPOWER_TAG "[KEYPOWER]"
#define KEY_WAITING "Waiting For Key Press"
#define KEY_PRESS_DOWN "Key Press Down!! "

namespace records {

inline constexpr TestRecord KEY911 = {
    .name = "KEY911",
    .kind = Kind::judged,
    .pass = {line(KEY911_TAG " " KEY_PRESS_DOWN, "{line}", "key911.press")},
    .missing = "no key press reported",
    .missing_label = "key911.no-press",
    .fail = {},
    .stderr_label = "",
    .limit = 60,
    .waits = "no wait of its own: waits for a person to press the key",
    .question = "",
    .prompt = "press the 911 key",
    .devices = {KEY911_DEVICE},
    // One person's hands press the keys and touch the panel.
    .apart = {"KEYPOWER", "TOUCHPANEL"},
};

inline constexpr TestRecord KEYPOWER = {
    .name = "KEYPOWER",
    .kind = Kind::judged,
    .pass = {line(KEYPOWER_TAG " " KEY_PRESS_DOWN, "{line}", "keypower.press")},
    .missing = "no key press reported",
    .missing_label = "keypower.no-press",
    .fail = {},
    .stderr_label = "",
    .limit = 60,
    .waits = "no wait of its own: waits for a person to press the key",
    .question = "",
    .prompt = "press the power key",
    .devices = {KEYPOWER_DEVICE},
    .apart = {"KEY911", "TOUCHPANEL"},
};

} // namespace records

#endif
