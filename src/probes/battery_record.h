// BATTERY's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_BATTERY_RECORD_H
#define BOARDTEST_PROBES_BATTERY_RECORD_H

#include "record.h"

#define BATTERY_PATH "/sys/bus/i2c/drivers/pcf50633/0-0073/battvolt"

// Only the voltage line ends with a line end: the end banner may follow
// the others on the same line, so they are matched as a line's start.
#define BATTERY_VOLTAGE "[BATTERY] %d V"
#define BATTERY_FAIL "[BATTERY] Fail "
#define BATTERY_ZERO "[BATTERY] 0 V : Fail"
#define BATTERY_65536 "[BATTERY] 65536 V : Fail"

// Readings the verdict averages, each one read of the attribute.
#define BATTERY_READS 10

namespace records {

// The chip reports millivolts (whatever the line's "V" says): a cell
// outside this band is no battery a board should leave the line with.
inline constexpr Band battery_band = {3000, 4500, "mV", "battery.out-of-band"};

inline constexpr TestRecord BATTERY = {
    .name = "BATTERY",
    .kind = Kind::judged,
    .pass = {shape(BATTERY_VOLTAGE, "{line}", "battery.voltage", &battery_band)},
    .missing = "no voltage line",
    .missing_label = "battery.no-voltage",
    .fail = {prefix(BATTERY_FAIL, "voltage attribute missing, unreadable or empty", "battery.fail"),
             prefix(BATTERY_ZERO, "battery voltage reads 0", "battery.zero"),
             prefix(BATTERY_65536, "battery voltage reads 65536", "battery.65536")},
    .stderr_label = "",
    .limit = 10,
    .waits = "no wait: " RECORD_WORD(BATTERY_READS) " reads",
    .question = "",
    .prompt = "",
    .devices = {BATTERY_PATH},
    // The vibrator's motor and a call load the battery.
    .apart = {"VIBRATOR", "DIAL"},
};

} // namespace records

#endif
