// BATTERY: averages BATTERY_READS readings of the battery voltage that
// the power-management chip reports and prints the average or a failure
// verdict.  The sum and the average are single precision and the verdicts
// compare them exactly, as the station's limits were set on that basis.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "registry.h"
#include "probes/battery.h"
#include "probes/battery_record.h"

namespace {

const char battery_path[] = BATTERY_PATH;

int voltage_fail()
{
    std::fputs(BATTERY_FAIL, stdout);
    return 0;
}

} // namespace

long voltage_reading(const char* text)
{
    return std::strtol(text, nullptr, 10);
}

int voltage_verdict(float sum, char* text, std::size_t size)
{
    if (sum == 0.0f) {
        std::snprintf(text, size, "%s", BATTERY_ZERO);
        return 1;
    }
    float average = sum / static_cast<float>(BATTERY_READS);
    if (average == 65536.0f) {
        std::snprintf(text, size, "%s", BATTERY_65536);
        return 0;
    }
    // Readings have at most 8 characters, so the average fits an int.
    std::snprintf(text, size, BATTERY_VOLTAGE "\n", static_cast<int>(average));
    return 1;
}

int get_voltage(const char* path)
{
    if (access(path, R_OK) != 0)
        return voltage_fail();

    float sum = 0.0f;
    for (int pass = 0; pass < BATTERY_READS; ++pass) {
        // Each pass opens the attribute anew so the driver measures again.
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            return voltage_fail();
        char buf[8 + 1];
        std::memset(buf, 0, sizeof buf);
        ssize_t n = read(fd, buf, 8);
        if (n <= 0) {
            // Nothing to read, or the driver reported an error: no
            // measurement, rather than a made-up reading of 0.
            close(fd);
            return voltage_fail();
        }
        buf[n] = '\0';
        sum += static_cast<float>(voltage_reading(buf));
        close(fd);
    }

    char verdict[40];
    int result = voltage_verdict(sum, verdict, sizeof verdict);
    std::fputs(verdict, stdout);
    return result;
}

int battery_test()
{
    return get_voltage(battery_path);
}
