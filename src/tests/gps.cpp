/*
 * Returns 0 straight away; no port is opened and no sentence is read.
 */
#include "tests.h"

int gps_test()
{
    return 0;
}
