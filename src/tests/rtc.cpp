/*
 * Returns 0 without reading or setting the clock, and without a wait.
 */
#include "tests.h"

int rtc_test()
{
    return 0;
}
