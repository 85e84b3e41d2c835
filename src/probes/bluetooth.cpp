// BLUETOOTH: switches the module's power and reset lines, then lists the
// USB devices and scans for Bluetooth devices in range.  The tools' output
// goes straight to the console; stdout is not flushed before them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "registry.h"
#include "probes/bluetooth_record.h"

namespace {
const char power_path[] = BLUETOOTH_POWER_PATH;
const char reset_path[] = BLUETOOTH_RESET_PATH;
}

int bluetooth_test()
{
    int power = open(power_path, O_RDWR);
    int reset = open(reset_path, O_RDWR);
    if (power < 0 || reset < 0) {
        // Whatever did open is left to the end of the process.
        std::puts(BLUETOOTH_ERROR);
        return 0;
    }

    ssize_t p = write(power, "0", 1);
    ssize_t r = write(reset, "0", 1);
    if (p < 0 || r < 0) {
        std::puts(BLUETOOTH_ERROR);
        close(power);
        std::exit(-1);
    }

    sleep(BLUETOOTH_SETTLE_SECONDS);
    (void)std::system("lsusb");
    (void)std::system("hcitool scan");

    close(power);
    close(reset);
    return 0;
}
