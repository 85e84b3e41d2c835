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
#include <linux/fb.h>

// The frame buffer as the LCD test sees it, from its set-up to its
// tear-down.  The four derived fields are set once the mapping exists.
struct fb_screen {
    unsigned char* map;     // the mapped frame-buffer memory (fix.smem_len bytes)
    int width;              // var.xres
    int height;             // var.yres
    int line_length;        // fix.line_length
    int bytes_per_pixel;    // var.bits_per_pixel / 8
    int fd;                 // /dev/fb0
    fb_fix_screeninfo fix;
    fb_var_screeninfo var;
};

// The pixel value of 16-bit intensities (0xFFFF full) in the layout of
// screen->var's red, green and blue bit fields.
uint32_t make_pixel(const fb_screen* screen, uint16_t red, uint16_t green, uint16_t blue);
// Stores the low 16 bits of pixel into every visible pixel when pixels are
// 2 bytes; never beyond the mapped fix.smem_len bytes.
void fill_screen(const fb_screen* screen, uint32_t pixel);

// ---- touch panel (touchpanel.cpp) ----------------------------------------

#endif
