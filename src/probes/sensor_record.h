// SENSOR's record: it prints its banners only, so a station has nothing to
// check.
#ifndef BOARDTEST_PROBES_SENSOR_RECORD_H
#define BOARDTEST_PROBES_SENSOR_RECORD_H

#include "record.h"

namespace records {

inline constexpr TestRecord SENSOR = {
    .name = "SENSOR",
    .kind = Kind::banners,
    .pass = {},
    .missing = "",
    .missing_label = "",
    .fail = {},
    .stderr_label = "",
    .limit = 5,
    .waits = "no wait: banners only",
    .question = "",
    .prompt = "",
    .devices = {},
    .apart = {},
};

} // namespace records

#endif
