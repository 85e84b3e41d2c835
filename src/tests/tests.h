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
#include <cstddef>

// One GSV sentence as GPGSV keeps it: fixed-width character slots, each
// field cut to its slot and padded with NULs, so a full slot has no NUL.
struct gsv_satellite {
    char prn[4];
    char elevation[4];
    char azimuth[4];
    char cn0[4];
};
struct gsv_record {
    char id[8];          // address field with its '$'
    char total[4];       // number of messages
    char number[4];      // message number
    char in_view[4];     // satellites in view
    gsv_satellite sat[4];
    char checksum[4];
};

// Parses one GSV sentence (modified: every field separator becomes a NUL)
// into record, printing "PRN= %d, CN: %d\n" per complete satellite group.
// 1 as soon as a satellite's C/N0 is above 44, else 0; 0 for a null text.
int GPGSV(char* text, gsv_record* record);

// The two UBX CFG-RST frames the test sends (cold-start mask): stop, start.
extern const unsigned char gps_ubx_stop[12];
extern const unsigned char gps_ubx_start[12];

// Read-back rule of the receiver's power attribute, over the n bytes read:
// the figure after the first '=' up to the last byte (digits by their code
// minus '0' as an unsigned byte); a figure too large for the type stays at
// its maximum, so no long text can wrap around to 3000.
unsigned long long gps_power_figure(const char* text, size_t n);
// The power-up passes: first character '1' and the figure exactly 3000.
bool gps_power_ok(const char* text, size_t n);

// Limit on the wait for the first sentence after the start command.
constexpr int gps_first_sentence_limit_ms = 5000;
// The wait for the first sentence after the start command on the port fd
// (in line mode), reading into buf (8192 bytes plus a terminating NUL).
// Prints "[GPS] Cold start testing OK" and returns 1, or prints the
// failure line(s) and returns 0 (a text of 512 characters or more, a first
// sentence none of the known ones, no sentence within limit_ms, or a port
// that reports an error or its end).
int gps_wait_first_sentence(int fd, char* buf, int limit_ms);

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
