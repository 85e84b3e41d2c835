/*
 * Returns 0 at once and leaves the state of the LEDs as it was.
 */
#include "tests.h"

int led_test()
{
    return 0;
}
