// KEY911 and KEYPOWER: wait for one read of input events from a key's event
// device.  The records are never interpreted: any whole record (a press, a
// release, a synchronisation event) shows that the key delivers input.
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "registry.h"
#include "probes/keys_record.h"

namespace {

// Room for this many event records in one read.  The record size is the
// platform's own: 16 bytes on the board's 32-bit kernel, 24 on a 64-bit one.
constexpr size_t key_event_records = 64;

// Blocks until the device delivers events; returns only on success.  On a
// failure the process ends with status 1.  The device stays open.
void wait_key_press(const char* device, const char* label)
{
    struct input_event events[key_event_records] = {};

    int fd = open(device, O_RDONLY);
    if (fd < 0) {
        std::perror("evtest");
        std::exit(1);
    }
    std::printf(KEY_WAITING "\n");

    ssize_t got = read(fd, events, sizeof events);
    std::printf("%s ", label);
    if (got >= static_cast<ssize_t>(sizeof(struct input_event))) {
        std::printf(KEY_PRESS_DOWN "\n");
        return;
    }
    std::printf("\n");
    std::perror("\nevtest: error reading");
    std::exit(1);
}

} // namespace

int key911_test()
{
    std::printf(KEY911_TAG " ");
    wait_key_press(KEY911_DEVICE, KEY911_TAG);
    return 0;
}

int keypower_test()
{
    std::printf(KEYPOWER_TAG " ");
    wait_key_press(KEYPOWER_DEVICE, KEYPOWER_TAG);
    return 0;
}
