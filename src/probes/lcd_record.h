// LCD's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_LCD_RECORD_H
#define BOARDTEST_PROBES_LCD_RECORD_H

#include "record.h"

#define LCD_CONSOLE_PATH "/dev/tty0"
#define LCD_FB_PATH "/dev/fb0"

#define LCD_SHOW_RED "[LCD] show red"
#define LCD_SHOW_GREEN "[LCD] show green"
#define LCD_SHOW_BLUE "[LCD] show blue"
#define LCD_NO_CONSOLE "failed to save current console"
// Also the frame buffer open's message on standard error.
#define LCD_NO_FB "failed to open fb"

// The colours it shows, one after the other (a pass line each), each for
// LCD_COLOUR_SECONDS, and the wait they make together.
#define LCD_COLOURS 3
#define LCD_COLOUR_SECONDS 2
#define LCD_WAIT_SECONDS 6

namespace records {

inline constexpr TestRecord LCD = {
    .name = "LCD",
    .kind = Kind::operator_,
    .pass = {line(LCD_SHOW_RED, "{line}", "lcd.red"), line(LCD_SHOW_GREEN, "{line}", "lcd.green"),
             line(LCD_SHOW_BLUE, "{line}", "lcd.blue")},
    .missing = "not every colour was shown",
    .missing_label = "lcd.colours-missing",
    .fail = {line(LCD_NO_CONSOLE, "no virtual terminal could be taken", "lcd.no-console"),
             line(LCD_NO_FB, "frame buffer cannot be used", "lcd.no-fb")},
    .stderr_label = "lcd.stderr",
    .limit = 20,
    .waits = RECORD_STRING(LCD_WAIT_SECONDS) " s: " RECORD_WORD(LCD_COLOURS) " colours, "
             RECORD_STRING(LCD_COLOUR_SECONDS) " s each, plus two VT switches",
    .question = "Did the whole screen show red, then green, then blue?",
    .prompt = "",
    .devices = {LCD_CONSOLE_PATH, LCD_FB_PATH},
    // GRAPHICS maps the same frame buffer; the backlight is judged on the
    // panel this test paints.
    .apart = {"GRAPHICS", "BACKLIGHT"},
};

static_assert(LCD_WAIT_SECONDS == LCD_COLOURS * LCD_COLOUR_SECONDS, "the colours' wait is their seconds");
static_assert(listed(LCD.pass) == LCD_COLOURS, "one pass line per colour");
static_assert(LCD.limit > LCD_WAIT_SECONDS, "LCD's limit leaves room for its wait");

} // namespace records

#endif
