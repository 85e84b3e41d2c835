/*
 * battery_test hands its attribute path to get_voltage, which leaves it unread, and passes on the
 * constant 0 it gets back.
 */
#include "tests.h"

int get_voltage(const char* path)
{
    (void)path;
    return 0;
}

int battery_test()
{
    return get_voltage("/sys/bus/i2c/drivers/pcf50633/0-0073/battvolt");
}
