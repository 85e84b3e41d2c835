// RTC: shows what the real-time clock driver's two attributes report.
// Each label is flushed before the wait, so the clock's text follows it on
// the same line even when stdout is a pipe.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "registry.h"
#include "probes/rtc_record.h"

namespace {

// The steps in order: a label, then the command that shows the attribute.
struct rtc_step {
    const char* label;
    const char* command;
};
const rtc_step steps[] = {
    {RTC_WRITE, "cat " RTC_SETTIME_PATH},
    {RTC_READ, "cat " RTC_READTIME_PATH},
};
static_assert(sizeof steps / sizeof steps[0] == RTC_STEPS, "the record counts these steps");

} // namespace

int rtc_test()
{
    for (const rtc_step& step : steps) {
        std::fputs(step.label, stdout);
        std::fflush(stdout);
        sleep(RTC_STEP_SECONDS);
        (void)std::system(step.command);
    }
    return 0;
}
