/*
 * Two independent routines that each return 0 without waiting for a key press; they share no
 * state, so their order is free.
 */
#include "tests.h"

int key911_test()
{
    return 0;
}

int keypower_test()
{
    return 0;
}
