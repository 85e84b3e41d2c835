// RTC: shows what the real-time clock driver's two attributes report.
// Each label is flushed before the wait, so the clock's text follows it on
// the same line even when stdout is a pipe.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "registry.h"
#include "probes/rtc_record.h"

int rtc_test()
{
    std::fputs(RTC_WRITE, stdout);
    std::fflush(stdout);
    sleep(2);
    (void)std::system("cat " RTC_SETTIME_PATH);

    std::fputs(RTC_READ, stdout);
    std::fflush(stdout);
    sleep(2);
    (void)std::system("cat " RTC_READTIME_PATH);
    return 0;
}
