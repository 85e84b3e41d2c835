// AUDIO's record: it prints its banners only, so a station has nothing to
// check.
#ifndef BOARDTEST_PROBES_AUDIO_RECORD_H
#define BOARDTEST_PROBES_AUDIO_RECORD_H

#include "record.h"

namespace records {

inline constexpr TestRecord AUDIO = banners_only("AUDIO");

} // namespace records

#endif
