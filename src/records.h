// Every test's record (src/probes/*_record.h), and the record of a row of
// registry.def: records::NAME.
#ifndef BOARDTEST_RECORDS_H
#define BOARDTEST_RECORDS_H

#include "probes/audio_record.h"
#include "probes/backlight_record.h"
#include "probes/battery_record.h"
#include "probes/bluetooth_record.h"
#include "probes/gps_record.h"
#include "probes/graphics_record.h"
#include "probes/gsm_record.h"
#include "probes/keys_record.h"
#include "probes/lcd_record.h"
#include "probes/led_record.h"
#include "probes/norflash_record.h"
#include "probes/rtc_record.h"
#include "probes/sdcard_record.h"
#include "probes/sensor_record.h"
#include "probes/touchpanel_record.h"
#include "probes/vibrator_record.h"
#include "probes/wireless_record.h"

namespace records {

constexpr bool same_text(const char* a, const char* b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// Every row has its record, under its own name.
#define TEST_ROW(NAME, START, END, ROUTINE) \
    static_assert(same_text(NAME.name, #NAME), "the record of " #NAME " names another test");
#include "registry.def"
#undef TEST_ROW

} // namespace records

#endif
