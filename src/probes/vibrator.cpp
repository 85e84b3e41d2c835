// VIBRATOR: runs the vibration motor for VIBRATOR_RUN_SECONDS.  A motor
// that cannot be switched off ends the process with status -1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "registry.h"
#include "probes/vibrator_record.h"

namespace {
const char vibrator_path[] = VIBRATOR_PATH;
}

int vibrator_test()
{
    int fd = open(vibrator_path, O_RDWR);
    if (fd < 0)
        std::puts(VIBRATOR_ERROR);   // the "0" write below fails too and ends the run

    (void)!write(fd, "255", 3);
    sleep(VIBRATOR_RUN_SECONDS);
    if (write(fd, "0", 1) < 0) {
        std::puts(VIBRATOR_ERROR);
        if (fd >= 0)
            close(fd);
        std::exit(-1);
    }
    close(fd);
    return 0;
}
