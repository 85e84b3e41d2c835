// RTC: shows what the real-time clock driver's two attributes report.
// Each label is flushed before the wait, so the clock's text follows it on
// the same line even when stdout is a pipe.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "registry.h"

int rtc_test()
{
    std::fputs("[RTC] write : ", stdout);
    std::fflush(stdout);
    sleep(2);
    (void)std::system("cat /sys/class/rtc/rtc0/settime");

    std::fputs("[RTC] read : ", stdout);
    std::fflush(stdout);
    sleep(2);
    (void)std::system("cat /sys/class/rtc/rtc0/readtime");
    return 0;
}
