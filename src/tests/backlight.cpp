/*
 * Returns 0 at once, with no device opened and nothing printed.
 */
#include "tests.h"

int backlight_test()
{
    return 0;
}
