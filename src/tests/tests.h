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
#include <cstddef>

// Averages ten readings of a voltage attribute and prints one verdict (most
// without a line end).  1 after a voltage line or "0 V : Fail", else 0.
int get_voltage(const char* path);

// The reading an attribute text gives: its leading decimal integer (blanks
// skipped, optional sign, 0 without digits).
long voltage_reading(const char* text);

// The verdict on the single-precision sum of the ten readings: its text,
// put into text[size], and the result get_voltage returns with it.
int voltage_verdict(float sum, char* text, std::size_t size);

// ---- keys (key.cpp) -------------------------------------------------------

// ---- GPS (gps.cpp) --------------------------------------------------------

// ---- LCD (lcd.cpp) --------------------------------------------------------

// ---- touch panel (touchpanel.cpp) ----------------------------------------

#endif
