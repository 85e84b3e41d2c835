// SENSOR's record: it prints its banners only, so a station has nothing to
// check.
#ifndef BOARDTEST_PROBES_SENSOR_RECORD_H
#define BOARDTEST_PROBES_SENSOR_RECORD_H

#include "record.h"

namespace records {

inline constexpr TestRecord SENSOR = banners_only("SENSOR");

} // namespace records

#endif
