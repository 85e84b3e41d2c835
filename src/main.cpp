// boardtest dispatcher: picks one test by name and runs it between its
// start and end banners.
//
// The name is the first argument, or, without one, the executable's own
// name after its first '/', so one binary can be installed under a link
// per test.  Nothing here flushes standard output: on a pipe, a shell
// command's output may come out ahead of the banner printed before it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch.h"
#include "tests/tests.h"

const test_entry test_table[test_count] = {
    {"BACKLIGHT", "[BACKLIGHT] start test", "[BACKLIGHT] end test"},
    {"LED", "[LED] start test", "[LED] end test"},
    {"KEY911", "[KEY911] start test", "[KEY911] end test"},
    {"KEYPOWER", "[KEYPOWER] start test", "[KEYPOWER] end test"},
    {"RTC", "[RTC] start test", "[RTC] end test"},
    {"VIBRATOR", "[VIBRATOR] start test", "[VIBRATOR] end test"},
    {"NORFLASH", "[NORFLASH] start test", "[NORFLASH] end test"},
    {"SENSOR", "[SENSOR] start test", "[SENSOR] end test"},
    {"SDCARD", "[SDCARD] start test", "[SDCARD] end test"},
    {"TOUCHPANEL", "[TOUCHPANEL] start test", "[TOUCHPANEL] end test"},
    {"LCD", "[LCD] start test", "[LCD] end test"},
    {"AUDIO", "[AUDIO] start test", "[AUDIO] end test"},
    {"GPS", "[GPS] start test", "[GPS] end test"},
    {"GSM", "[GSM] start test", "[GSM] end test"},
    {"DIAL", "[GSM] start dial test", "[GSM] end dial test"},
    {"BLUETOOTH", "[BLUETOOTH] start test", "[BLUETOOTH] end test"},
    {"WIRELESS", "[WIRELESS] start test", "[WIRELESS] end test"},
    {"GRAPHICS", "[GRAPHICS] start test", "[GRAPHICS] end test"},
    {"BATTERY", "[BATTERY] start test", "[BATTERY] end test"},
};

char* derive_test_name(const char* argv0, char (&buf)[test_name_size])
{
    const char* slash = std::strchr(argv0, '/');
    const char* src = slash ? slash + 1 : argv0;
    std::strncpy(buf, src, test_name_size);
    return buf;
}

bool test_name_matches(const char* name, int i)
{
    const char* want = test_table[i].name;
    return std::strncmp(name, want, std::strlen(want) + 1) == 0;
}

#ifndef BOARDTEST_NO_MAIN

namespace {

// The action of table entry i.  GSM and DIAL are carried out here: each
// hands one command line to the shell, whose result is not looked at.
void run_action(int i)
{
    switch (i) {
    case 0: backlight_test(); break;
    case 1: led_test(); break;
    case 2: key911_test(); break;
    case 3: keypower_test(); break;
    case 4: rtc_test(); break;
    case 5: vibrator_test(); break;
    case 6: norflash_test(); break;
    case 7: sensor_test(); break;
    case 8: sdcard_test(); break;
    case 9: touchpanel_test(); break;
    case 10: lcd_test(); break;
    case 11: audio_test(); break;
    case 12: gps_test(); break;
    case 13:
        std::puts(" print GSM firmware version: ");
        (void)std::system("celvotool -m atcmd<printCGMR ");
        break;
    case 14:
        (void)std::system("celvotool -m shell<dialout");
        break;
    case 15: bluetooth_test(); break;
    case 16: wireless_test(); break;
    case 17: graphics_test(); break;
    case 18: battery_test(); break;
    default: break;
    }
}

// Lives for the whole run: the test name may point into it.
char derived_name[test_name_size];

} // namespace

int main(int argc, char** argv)
{
    if (argc < 1 || argv[0] == nullptr)
        return 0;   // no name to derive a test from

    const char* name = argc > 1 ? argv[1] : derive_test_name(argv[0], derived_name);

    for (int i = 0; i < test_count; ++i) {
        if (!test_name_matches(name, i))
            continue;
        std::puts(test_table[i].start_banner);
        run_action(i);
        std::puts(test_table[i].end_banner);
    }
    return 0;
}

#endif
