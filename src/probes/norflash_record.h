// NORFLASH's record: it prints its banners only, so a station has nothing to
// check.
#ifndef BOARDTEST_PROBES_NORFLASH_RECORD_H
#define BOARDTEST_PROBES_NORFLASH_RECORD_H

#include "record.h"

namespace records {

inline constexpr TestRecord NORFLASH = banners_only("NORFLASH");

} // namespace records

#endif
