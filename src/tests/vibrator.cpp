/*
 * Returns 0 at once; the motor is neither started nor stopped here.
 */
#include "tests.h"

int vibrator_test()
{
    return 0;
}
