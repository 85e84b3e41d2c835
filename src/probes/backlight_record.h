// BACKLIGHT's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_BACKLIGHT_RECORD_H
#define BOARDTEST_PROBES_BACKLIGHT_RECORD_H

#include "record.h"

#define BACKLIGHT_PATH "/sys/class/backlight/pcf50633-bl/actual_brightness"

// What the test prints (each line as printf or puts writes it).
#define BACKLIGHT_BRIGHTNESS "[backlight] brightness : "
#define BACKLIGHT_OPEN_ERROR "error"
#define BACKLIGHT_READ_ERROR BACKLIGHT_OPEN_ERROR " 1"

namespace records {

inline constexpr TestRecord BACKLIGHT = {
    .name = "BACKLIGHT",
    .kind = Kind::operator_,
    .pass = {prefix(BACKLIGHT_BRIGHTNESS, "{line}", "backlight.brightness")},
    .missing = "no brightness line",
    .missing_label = "backlight.no-brightness",
    .fail = {line(BACKLIGHT_OPEN_ERROR, "backlight attribute cannot be opened", "backlight.open-error"),
             line(BACKLIGHT_READ_ERROR, "backlight attribute cannot be read", "backlight.read-error")},
    .stderr_label = "",
    .limit = 10,
    .waits = "no wait",
    .question = "Is the backlight on, as bright as the brightness line says?",
    .prompt = "",
    .devices = {BACKLIGHT_PATH},
    // The operator judges the brightness on the panel that LCD paints.
    .apart = {"LCD"},
};

} // namespace records

#endif
