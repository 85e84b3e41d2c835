/*
 * Returns a constant 0 without any device access, output or wait.
 */
#include "tests.h"

int bluetooth_test()
{
    return 0;
}
