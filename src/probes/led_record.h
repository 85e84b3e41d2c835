// LED's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_LED_RECORD_H
#define BOARDTEST_PROBES_LED_RECORD_H

#include "record.h"

#define LED_RED_PATH "/sys/class/leds/vexa2-aux:red/brightness"
#define LED_BLUE_PATH "/sys/class/leds/vexa2-power:blue/brightness"
#define LED_ORANGE_PATH "/sys/class/leds/vexa2-power:orange/brightness"

#define LED_TURN_ON "[led-aux-bar] turn on "
#define LED_BRIGHTNESS "[led-aux-bar] brightness : "
#define LED_RED_ERROR "[led-aux-bar] error"
#define LED_ORANGE_ERROR LED_RED_ERROR " 1"

namespace records {

inline constexpr TestRecord LED = {
    .name = "LED",
    .kind = Kind::operator_,
    .pass = {line(LED_TURN_ON, "{line}", "led.turn-on"),
             prefix(LED_BRIGHTNESS, "{line}", "led.brightness")},
    .missing = "no brightness line",
    .missing_label = "led.no-brightness",
    .fail = {line(LED_RED_ERROR, "red LED attribute cannot be opened", "led.red-error"),
             line(LED_ORANGE_ERROR, "orange LED refused its last write", "led.orange-error")},
    .stderr_label = "",
    .limit = 15,
    .waits = "3 s: three LEDs, 1 s each",
    .question = "Did the LEDs light red, then blue, then orange?",
    .prompt = "",
    .devices = {LED_RED_PATH, LED_BLUE_PATH, LED_ORANGE_PATH},
    .apart = {},
};

} // namespace records

#endif
