// BLUETOOTH's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_BLUETOOTH_RECORD_H
#define BOARDTEST_PROBES_BLUETOOTH_RECORD_H

#include "record.h"

#define BLUETOOTH_POWER_PATH "/sys/bus/platform/devices/vexa1-pm-bt.0/power_on"
#define BLUETOOTH_RESET_PATH "/sys/bus/platform/devices/vexa1-pm-bt.0/reset"

#define BLUETOOTH_ERROR "[BLUETOOTH] error"

// Seconds the module is given after its power and reset lines switch.
#define BLUETOOTH_SETTLE_SECONDS 1
// About what lsusb and the inquiry scan of hcitool take together.
#define BLUETOOTH_TOOLS_SECONDS 10

namespace records {

inline constexpr TestRecord BLUETOOTH = {
    .name = "BLUETOOTH",
    .kind = Kind::operator_,
    .pass = {},
    .missing = "",
    .missing_label = "",
    .fail = {line(BLUETOOTH_ERROR, "Bluetooth power or reset attribute cannot be used", "bluetooth.error")},
    .stderr_label = "bluetooth.stderr",
    .limit = 30,
    .waits = RECORD_STRING(BLUETOOTH_SETTLE_SECONDS) " s, plus lsusb and an inquiry scan (about "
             RECORD_STRING(BLUETOOTH_TOOLS_SECONDS) " s)",
    .question = "Did lsusb list the Bluetooth module and hcitool scan find the station's device?",
    .prompt = "",
    .devices = {BLUETOOTH_POWER_PATH, BLUETOOTH_RESET_PATH},
    .apart = {},
};

static_assert(BLUETOOTH.limit > BLUETOOTH_SETTLE_SECONDS + BLUETOOTH_TOOLS_SECONDS,
              "BLUETOOTH's limit leaves room for its wait and its tools");

} // namespace records

#endif
