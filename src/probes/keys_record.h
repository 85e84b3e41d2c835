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

// The two keys are judged alike: one read of events between the banners
// passes, and the test waits for nothing but the key.
constexpr TestRecord key_record(const char* name, Line press, const char* no_press_label, const char* prompt,
                                const char* device, const char* other_key)
{
    return {
        .name = name,
        .kind = Kind::judged,
        .pass = {press},
        .missing = "no key press reported",
        .missing_label = no_press_label,
        .fail = {},
        .stderr_label = "",
        .limit = 60,
        .waits = "no wait of its own: waits for a person to press the key",
        .question = "",
        .prompt = prompt,
        .devices = {device},
        // One person's hands press the keys and touch the panel.
        .apart = {other_key, "TOUCHPANEL"},
    };
}

inline constexpr TestRecord KEY911 =
    key_record("KEY911", line(KEY911_TAG " " KEY_PRESS_DOWN, "{line}", "key911.press"), "key911.no-press",
               "press the 911 key", KEY911_DEVICE, "KEYPOWER");

inline constexpr TestRecord KEYPOWER =
    key_record("KEYPOWER", line(KEYPOWER_TAG " " KEY_PRESS_DOWN, "{line}", "keypower.press"), "keypower.no-press",
               "press the power key", KEYPOWER_DEVICE, "KEY911");

} // namespace records

#endif
