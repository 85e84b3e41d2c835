// Test routines of the board self-test, one module per device.
//
// Every routine takes no arguments; the dispatcher ignores what it
// returns.  A routine that gives up on a device error may end the
// process itself (see each module).
#ifndef BOARDTEST_TESTS_H
#define BOARDTEST_TESTS_H

#include <cstdint>

int backlight_test();
int led_test();
int key911_test();
int keypower_test();
int rtc_test();
int vibrator_test();
int norflash_test();
int sensor_test();
int sdcard_test();
int touchpanel_test();
int lcd_test();
int audio_test();
int gps_test();
int bluetooth_test();
int wireless_test();
int graphics_test();
int battery_test();

// ---- battery (batt.cpp) -------------------------------------------------
int get_voltage(const char* path);

// ---- keys (key.cpp) -------------------------------------------------------

// ---- GPS (gps.cpp) --------------------------------------------------------

// ---- LCD (lcd.cpp) --------------------------------------------------------

// ---- touch panel (touchpanel.cpp) ----------------------------------------

#endif
