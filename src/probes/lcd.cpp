// LCD colour test: shows the whole panel red, green and blue, each for
// LCD_COLOUR_SECONDS, for the operator to judge by eye.  The colours are
// drawn on a free virtual terminal put into graphics mode, so that the text
// console does not draw over them, straight into the mapped memory of
// /dev/fb0.
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "registry.h"
#include "probes/lcd.h"
#include "probes/lcd_record.h"

namespace {

// The console as it was taken over: the new VT's descriptor and the VT
// that was shown before.
struct saved_console {
    int fd;
    int vt;
};

// Back to text mode and to the VT shown before; closes the VT.
void restore_console(saved_console saved)
{
    ioctl(saved.fd, KDSETMODE, KD_TEXT);
    if (ioctl(saved.fd, VT_ACTIVATE, saved.vt) == 0)
        ioctl(saved.fd, VT_WAITACTIVE, saved.vt);
    close(saved.fd);
}

// While the test holds the console, a station that ends it by a signal
// must not leave the operator a screen stuck in graphics mode: the
// handler gives the console back and ends the process as the signal
// would have.  What it needs is set before it can run.
const int console_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction console_previous[3];
bool console_caught[3];
saved_console held_console{-1, 0};
void* volatile held_map = MAP_FAILED;
size_t held_map_len = 0;

void give_console_back(int sig)
{
    if (held_map != MAP_FAILED)
        munmap(held_map, held_map_len);
    ioctl(held_console.fd, KDSETMODE, KD_TEXT);
    if (ioctl(held_console.fd, VT_ACTIVATE, held_console.vt) == 0)
        ioctl(held_console.fd, VT_WAITACTIVE, held_console.vt);
    // Default action on return from the handler: the signal stays blocked
    // until then and ends the process with its own status.
    signal(sig, SIG_DFL);
    raise(sig);
}

// From here until release_console_signals, the three signals restore the
// console first.  A signal the process was started ignoring stays ignored.
void catch_console_signals(saved_console saved)
{
    held_console = saved;
    struct sigaction action {};
    action.sa_handler = give_console_back;
    sigemptyset(&action.sa_mask);
    for (int sig : console_signals)
        sigaddset(&action.sa_mask, sig);   // one restore at a time
    for (int i = 0; i < 3; ++i) {
        console_caught[i] = false;
        if (sigaction(console_signals[i], nullptr, &console_previous[i]) != 0 ||
            console_previous[i].sa_handler == SIG_IGN)
            continue;
        console_caught[i] = sigaction(console_signals[i], &action, nullptr) == 0;
    }
}

// Blocks the three signals while the console is given back normally, so
// that a late one cannot interrupt it; unblock_console_signals then lets
// a pending one take its default course.
void block_console_signals(sigset_t* before)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : console_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, before);
    for (int i = 0; i < 3; ++i)
        if (console_caught[i])
            sigaction(console_signals[i], &console_previous[i], nullptr);
    held_map = MAP_FAILED;
}

void unblock_console_signals(const sigset_t* before)
{
    sigprocmask(SIG_SETMASK, before, nullptr);
}

uint32_t component(uint16_t intensity, const fb_bitfield& field)
{
    if (field.length > 16 || field.offset >= 32)
        return 0;
    return (static_cast<uint32_t>(intensity) >> (16 - field.length)) << field.offset;
}

// Takes a free VT, shows it and puts it into graphics mode.  False (after
// the messages) when any step fails; the console is then left as it is.
bool take_console(saved_console* saved)
{
    int tty0 = open(LCD_CONSOLE_PATH, O_WRONLY);
    if (tty0 < 0) {
        perror("Failed to open " LCD_CONSOLE_PATH);
        return false;
    }
    int n = 0;
    if (ioctl(tty0, VT_OPENQRY, &n) < 0) {
        perror("ioctl VT_OPENQRY");
        close(tty0);
        return false;
    }
    close(tty0);

    char path[128];
    std::snprintf(path, sizeof path, "/dev/tty%d", n);
    int fd = open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "Failed to open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    vt_stat state{};
    if (ioctl(fd, VT_GETSTATE, &state) < 0) {
        perror("ioctl VT_GETSTATE");
        close(fd);
        return false;
    }
    if (ioctl(fd, VT_ACTIVATE, n) < 0) {
        perror("ioctl VT_ACTIVATE");
        close(fd);
        return false;
    }
    if (ioctl(fd, VT_WAITACTIVE, n) < 0) {
        perror("ioctl VT_WAITACTIVE");
        close(fd);
        return false;
    }
    if (ioctl(fd, KDSETMODE, KD_GRAPHICS) < 0) {
        perror("ioctl KDSETMODE");
        close(fd);
        return false;
    }
    saved->fd = fd;
    saved->vt = state.v_active;
    return true;
}

// Opens and maps /dev/fb0.  Null (after the messages) on failure, with
// everything of it released.  The record is a plain one from the C heap,
// zeroed, so the program needs no C++ run-time library.
fb_screen* open_screen()
{
    fb_screen* screen = static_cast<fb_screen*>(std::calloc(1, sizeof(fb_screen)));
    if (!screen)
        return nullptr;
    screen->fd = open(LCD_FB_PATH, O_RDWR);
    if (screen->fd < 0) {
        perror(LCD_NO_FB);
        std::free(screen);
        return nullptr;
    }
    const char* failed = nullptr;
    if (ioctl(screen->fd, FBIOGET_FSCREENINFO, &screen->fix) < 0) {
        failed = "failed to FBIOGET_FSCREENINFO";
    } else if (ioctl(screen->fd, FBIOGET_VSCREENINFO, &screen->var) < 0) {
        failed = "failed to FBIOGET_VSCREENINFO";
    } else {
        void* map = mmap(nullptr, screen->fix.smem_len, PROT_WRITE, MAP_SHARED, screen->fd, 0);
        if (map == MAP_FAILED)
            failed = "failed to mmap dev";
        else
            screen->map = static_cast<unsigned char*>(map);
    }
    if (failed) {
        perror(failed);
        close(screen->fd);
        std::free(screen);
        return nullptr;
    }
    screen->width = static_cast<int>(screen->var.xres);
    screen->height = static_cast<int>(screen->var.yres);
    screen->line_length = static_cast<int>(screen->fix.line_length);
    screen->bytes_per_pixel = static_cast<int>(screen->var.bits_per_pixel >> 3);
    return screen;
}

void close_screen(fb_screen* screen)
{
    munmap(screen->map, screen->fix.smem_len);
    close(screen->fd);
    std::free(screen);
}

// The colours in the order shown: the line that announces each, and its
// 16-bit intensities.
struct colour {
    const char* line;
    uint16_t red, green, blue;
};
const colour colours[] = {
    {LCD_SHOW_RED, 0xFFFF, 0, 0},
    {LCD_SHOW_GREEN, 0, 0xFFFF, 0},
    {LCD_SHOW_BLUE, 0, 0, 0xFFFF},
};
static_assert(sizeof colours / sizeof colours[0] == LCD_COLOURS, "the record counts these colours");

void show(const fb_screen* screen, const colour& c)
{
    std::puts(c.line);
    fill_screen(screen, make_pixel(screen, c.red, c.green, c.blue));
    sleep(LCD_COLOUR_SECONDS);
}

} // namespace

uint32_t make_pixel(const fb_screen* screen, uint16_t red, uint16_t green, uint16_t blue)
{
    return component(red, screen->var.red) | component(green, screen->var.green) |
           component(blue, screen->var.blue);
}

// A driver may report a visible area (rows of line_length bytes, or 2 bytes
// per pixel in a row) larger than the memory it lets us map; pixels that do
// not lie wholly inside the mapped smem_len bytes are left out (clipped),
// so the fill never stores outside the mapping.
void fill_screen(const fb_screen* screen, uint32_t pixel)
{
    if (screen->bytes_per_pixel != 2)
        return;
    const uint16_t value = static_cast<uint16_t>(pixel);
    const int64_t mapped = screen->fix.smem_len;
    for (int y = 0; y < screen->height; ++y) {
        int64_t row = static_cast<int64_t>(y) * screen->line_length;
        if (row < 0 || row >= mapped)
            break;
        int64_t room = (mapped - row) / 2;   // whole pixels left in the mapping
        int64_t count = screen->width < room ? screen->width : room;
        unsigned char* p = screen->map + row;
        for (int64_t x = 0; x < count; ++x, p += 2) {
            if (reinterpret_cast<uintptr_t>(p) % alignof(uint16_t) == 0)
                *static_cast<uint16_t*>(static_cast<void*>(p)) = value;
            else
                std::memcpy(p, &value, sizeof value);
        }
    }
}

int lcd_test()
{
    saved_console saved{};
    if (!take_console(&saved)) {
        std::puts(LCD_NO_CONSOLE);
        return 0;
    }
    catch_console_signals(saved);
    sigset_t before;

    fb_screen* screen = open_screen();
    if (!screen) {
        std::puts(LCD_NO_FB);
        block_console_signals(&before);
        restore_console(saved);
        unblock_console_signals(&before);
        return 0;
    }
    held_map_len = screen->fix.smem_len;
    held_map = screen->map;

    for (const colour& c : colours)
        show(screen, c);

    block_console_signals(&before);
    close_screen(screen);
    restore_console(saved);
    unblock_console_signals(&before);
    return 0;
}
