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

// The LEDs it lights one after the other (a device each), each for
// LED_LIT_SECONDS, and the wait they make together.
#define LED_COUNT 3
#define LED_LIT_SECONDS 1
#define LED_WAIT_SECONDS 3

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
    .waits = RECORD_STRING(LED_WAIT_SECONDS) " s: " RECORD_WORD(LED_COUNT) " LEDs, " RECORD_STRING(LED_LIT_SECONDS)
             " s each",
    .question = "Did the LEDs light red, then blue, then orange?",
    .prompt = "",
    .devices = {LED_RED_PATH, LED_BLUE_PATH, LED_ORANGE_PATH},
    .apart = {},
};

static_assert(LED_WAIT_SECONDS == LED_COUNT * LED_LIT_SECONDS, "the LEDs' wait is their lit seconds");
static_assert(listed(LED.devices) == LED_COUNT, "one device per LED");
static_assert(LED.limit > LED_WAIT_SECONDS, "LED's limit leaves room for its wait");

} // namespace records

#endif
