// SDCARD's record: it prints its banners only, so a station has nothing to
// check.
#ifndef BOARDTEST_PROBES_SDCARD_RECORD_H
#define BOARDTEST_PROBES_SDCARD_RECORD_H

#include "record.h"

namespace records {

inline constexpr TestRecord SDCARD = banners_only("SDCARD");

} // namespace records

#endif
