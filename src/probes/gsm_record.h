// The records of GSM and DIAL: what they print, how a station judges them,
// their limits.  Both reach the modem through its daemon's tool.
#ifndef BOARDTEST_PROBES_GSM_RECORD_H
#define BOARDTEST_PROBES_GSM_RECORD_H

#include "record.h"

#define GSM_FIRMWARE " print GSM firmware version: "

namespace records {

inline constexpr TestRecord GSM = {
    .name = "GSM",
    .kind = Kind::operator_,
    .pass = {line(GSM_FIRMWARE, "{line}", "gsm.firmware")},
    .missing = "no firmware version line",
    .missing_label = "gsm.no-firmware",
    .fail = {},
    .stderr_label = "gsm.stderr",
    .limit = 30,
    .waits = "no wait of its own: one AT command through celvotool",
    .question = "Is the GSM firmware version shown the expected one?",
    .prompt = "",
    .devices = {},
    // The modem takes one command at a time.
    .apart = {"DIAL"},
};

inline constexpr TestRecord DIAL = {
    .name = "DIAL",
    .kind = Kind::operator_,
    .pass = {},
    .missing = "",
    .missing_label = "",
    .fail = {},
    .stderr_label = "dial.stderr",
    .limit = 60,
    .waits = "no wait of its own: a call placed through celvotool",
    .question = "Did the dial-out call go through?",
    .prompt = "",
    .devices = {},
    // The modem, and a call's load on the battery.
    .apart = {"GSM", "BATTERY"},
};

} // namespace records

#endif
