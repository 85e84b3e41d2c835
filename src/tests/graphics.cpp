/*
 * Returns 0 immediately, drawing nothing and keeping no state between calls.
 */
#include "tests.h"

int graphics_test()
{
    return 0;
}
