// BACKLIGHT: shows the backlight's actual brightness as the power-management
// chip reports it.  The operator judges the value; an attribute that cannot
// be read ends the process with status -1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "registry.h"
#include "probes/backlight_record.h"

namespace {
const char backlight_path[] = BACKLIGHT_PATH;
// The attribute is read once, this many bytes at most.
constexpr size_t brightness_read_size = 16;
}

int backlight_test()
{
    char buf[brightness_read_size + 1];
    std::memset(buf, 0, sizeof buf);

    int fd = open(backlight_path, O_RDONLY);
    if (fd < 0)
        std::puts(BACKLIGHT_OPEN_ERROR);   // the read below fails on the bad descriptor and ends the run

    ssize_t n = read(fd, buf, brightness_read_size);
    if (n < 0) {
        std::puts(BACKLIGHT_READ_ERROR);
        if (fd >= 0)
            close(fd);
        std::exit(-1);
    }
    buf[n] = '\0';
    // The attribute's own line end, when it has one, is shown as read.
    std::printf(BACKLIGHT_BRIGHTNESS "%s \n", buf);
    close(fd);
    return 0;
}
