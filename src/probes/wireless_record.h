// WIRELESS's record: it prints its banners only, so a station has nothing to
// check.
#ifndef BOARDTEST_PROBES_WIRELESS_RECORD_H
#define BOARDTEST_PROBES_WIRELESS_RECORD_H

#include "record.h"

namespace records {

inline constexpr TestRecord WIRELESS = banners_only("WIRELESS");

} // namespace records

#endif
