/*
 * Returns 0 without mapping the frame buffer or filling an fb_screen.
 */
#include "tests.h"

int lcd_test()
{
    return 0;
}
