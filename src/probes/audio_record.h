// AUDIO's record: it prints its banners only, so a station has nothing to
// check.
#ifndef BOARDTEST_PROBES_AUDIO_RECORD_H
#define BOARDTEST_PROBES_AUDIO_RECORD_H

#include "record.h"

namespace records {

inline constexpr TestRecord AUDIO = {
    .name = "AUDIO",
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
