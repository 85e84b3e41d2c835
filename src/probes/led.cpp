// LED: shows the red LED's brightness, then lights red, blue and orange
// one after the other, each for LED_LIT_SECONDS.  Only the last write is
// checked; the operator watches the LEDs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "registry.h"
#include "probes/led_record.h"

namespace {

const char red_path[] = LED_RED_PATH;
const char blue_path[] = LED_BLUE_PATH;
const char orange_path[] = LED_ORANGE_PATH;
// The red LED's brightness is read once, this many bytes at most.
constexpr size_t brightness_read_size = 16;

// "255", LED_LIT_SECONDS, "0": each value one write at the descriptor's
// current position.  Returns the result of the "0" write.
ssize_t blink(int fd)
{
    (void)!write(fd, "255", 3);
    sleep(LED_LIT_SECONDS);
    return write(fd, "0", 1);
}

} // namespace

int led_test()
{
    std::puts(LED_TURN_ON);

    int red = open(red_path, O_RDWR);
    int blue = open(blue_path, O_RDWR);
    int orange = open(orange_path, O_RDWR);
    if (red < 0)
        std::puts(LED_RED_ERROR);

    char buf[20];
    std::memset(buf, 0, sizeof buf);
    ssize_t n = read(red, buf, brightness_read_size);
    if (n < 0)
        n = 0;   // nothing read (red missing): show an empty value
    buf[n] = '\0';
    std::printf(LED_BRIGHTNESS "%s\n", buf);

    // No seek after the read: red's values go where the read stopped.
    (void)blink(red);
    (void)blink(blue);
    if (blink(orange) < 0) {
        std::puts(LED_ORANGE_ERROR);
        if (red >= 0)
            close(red);
        std::exit(-1);
    }

    for (int fd : {red, blue, orange})
        if (fd >= 0)
            close(fd);
    return 0;
}
