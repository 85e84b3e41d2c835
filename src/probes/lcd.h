// LCD: the frame buffer as the test sees it, and the pixel arithmetic.
#ifndef BOARDTEST_PROBES_LCD_H
#define BOARDTEST_PROBES_LCD_H

#include <linux/fb.h>

#include <cstdint>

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

#endif
