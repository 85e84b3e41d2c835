// GPS test: powers the receiver through its power attribute, then checks
// over the serial port that it talks, that a UBX stop silences it, that a
// UBX cold start brings it back, and that a GSV sentence reports a
// satellite above GPS_CN0_THRESHOLD within GPS_SIGNAL_READS lines.
//
// The port's termios settings belong to the device: gps_set_tty_mode
// changes them through an open of its own, and they govern the descriptor
// the test keeps.  The kernel's line discipline stays in charge of input
// processing (ICRNL turns the receiver's CR into a line end of its own, so
// every sentence is followed by an empty line in line mode).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "registry.h"
#include "probes/gps.h"
#include "probes/gps_record.h"

namespace {

// Set once a satellite above the limit was seen; ends the signal loop.
int pass = 0;

const char gps_power_path[] = GPS_POWER_PATH;
const char gps_port[] = GPS_PORT_PATH;

// Port and power attribute buffers: 8192 bytes of data plus room for the
// NUL that ends the text when a read fills all 8192.
constexpr size_t gps_buffer_size = 8192;

// A receiver that sends nothing for this long during the signal check has
// fallen silent: the check ends instead of waiting for ever (a station
// that had to kill the test would lose every line still buffered).
constexpr int signal_silence_limit_ms = 5000;
// Longest first text the wait for the first sentence accepts; a longer
// one is discarded.
constexpr size_t first_line_limit = 511;
// The figure a powered receiver's attribute reports after its '='.
constexpr unsigned long long power_on_figure = 3000;
// The PMU's report in the power attribute's text starts after the state
// digit and two more characters.
constexpr size_t pmu_report_offset = 3;

// The station's limit (the record's) covers what the record says the test
// waits, and the wait for the first sentence after the cold start.
static_assert(records::GPS.limit >=
                  GPS_FIXED_WAIT_SECONDS + gps_first_sentence_limit_ms / 1000 + GPS_SIGNAL_SECONDS,
              "GPS's limit leaves room for its fixed waits, the first sentence and the signal check");

// The two settings gps_set_tty_mode gives the port.
enum port_mode {
    line_mode,   // canonical: one line per read, no time limit
    raw_mode,    // byte reads, at most GPS_RAW_READ_TENTHS for the first byte
};

// Text of the current iteration while waiting for the first sentence.
char line_buffer[1024];

gsv_record record;

// Integer of a fixed-width slot as atoi reads it (leading blanks, a sign,
// digits up to the first other character), never looking past the slot.
int slot_int(const char* slot, size_t width)
{
    size_t i = 0;
    while (i < width && std::isspace(static_cast<unsigned char>(slot[i])))
        ++i;
    bool negative = false;
    if (i < width && (slot[i] == '+' || slot[i] == '-')) {
        negative = slot[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < width && slot[i] >= '0' && slot[i] <= '9'; ++i)
        value = value * 10 + (slot[i] - '0');
    return negative ? -value : value;
}

// Stores a field cut to its slot, the rest of the slot filled with NULs.
void store(char* slot, size_t width, const char* field)
{
    size_t i = 0;
    for (; i < width && field[i] != '\0'; ++i)
        slot[i] = field[i];
    for (; i < width; ++i)
        slot[i] = '\0';
}

// Puts the port into one of its two modes.  Its own open; only
// speed, ECHO, ICANON, VMIN and VTIME change; nothing is flushed, so bytes
// already waiting stay there.  Silent on every failure.
void gps_set_tty_mode(port_mode mode)
{
    int fd = open(gps_port, O_RDWR);
    if (fd < 0)
        return;
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return;
    }
    if (cfsetispeed(&tio, 0) != 0 || cfsetospeed(&tio, B9600) != 0) {
        close(fd);
        return;
    }
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (mode == raw_mode) {
        tio.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = GPS_RAW_READ_TENTHS;
    } else {
        tio.c_lflag |= ICANON;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
    }
    tcsetattr(fd, TCSANOW, &tio);
    close(fd);
}

// Reads up to 8192 bytes from fd into buf; a failed read delivers nothing.
// The text stays terminated inside the buffer.
size_t read_port(int fd, char* buf)
{
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, gps_buffer_size);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    return static_cast<size_t>(n);
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Switches the receiver on and judge the PMU's read-back.  False
// when the test ends here.
bool power_up()
{
    FILE* f = std::fopen(gps_power_path, "w");
    if (!f) {
        // No power control: the receiver may be powered without it, so the
        // serial stage goes on and judges whether it talks (with nothing
        // read back there is no power verdict to give).
        std::fputs(GPS_POWER_CANT_OPEN "\r\n", stdout);
        return true;
    }
    std::fputs("1", f);
    std::fclose(f);

    char* text = static_cast<char*>(std::calloc(gps_buffer_size + 1, 1));
    if (!text) {
        // Nothing can be read back: judged like an empty read-back.
        std::perror("GPS power read-back");
        std::fputs(GPS_POWER_FAILED, stdout);
        return false;
    }
    size_t n = 0;
    f = std::fopen(gps_power_path, "r");
    if (f) {
        n = std::fread(text, 1, gps_buffer_size, f);
        std::fclose(f);
    } else {
        // Written but not readable: an empty read-back, so the failed
        // verdict; the reason goes to standard error for the operator.
        std::perror(gps_power_path);
    }
    // A text shorter than the offset leaves the report empty (the rest of
    // the buffer is NUL).
    const char* report = text + pmu_report_offset;
    bool ok = gps_power_ok(text, n);
    std::printf(ok ? GPS_POWER_OK "%s" : GPS_POWER_FAILED "%s", report);
    std::free(text);
    return ok;
}

// Data, stop and start checks on the open port (fd may be -1: nothing is
// then received), with buf the cleared shared read buffer.  True when the
// start check passed.
bool cold_start(int fd, char* buf)
{
    read_port(fd, buf);
    if (buf[0] == '\0') {
        std::puts(GPS_DATA_FAILED_00);
        return false;
    }
    gps_set_tty_mode(line_mode);
    std::puts(GPS_DATA_OK);
    gps_set_tty_mode(raw_mode);

    if (fd >= 0)
        (void)!write(fd, gps_ubx_stop, sizeof gps_ubx_stop);
    sleep(GPS_FRAME_SECONDS);
    read_port(fd, buf);   // drain what was waiting
    std::memset(buf, 0, gps_buffer_size + 1);
    read_port(fd, buf);
    if (buf[0] != '\0') {
        std::puts(GPS_COLD_START_FAILED_00);
        return false;
    }

    if (fd >= 0)
        (void)!write(fd, gps_ubx_start, sizeof gps_ubx_start);
    sleep(GPS_FRAME_SECONDS);
    gps_set_tty_mode(line_mode);
    return gps_wait_first_sentence(fd, buf, gps_first_sentence_limit_ms) != 0;
}

// True when fd has something to read (or reports an error or its end,
// which the read then shows) within limit_ms; false after limit_ms of
// silence.
bool port_talks_within(int fd, int limit_ms)
{
    long long deadline = now_ms() + limit_ms;
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true;   // let the read report it
    }
}

// Signal check: up to GPS_SIGNAL_READS lines, until a GSV sentence shows a
// satellite above the threshold, or until the receiver falls silent.
void signal_check(int fd)
{
    for (int count = 0; count < GPS_SIGNAL_READS && !pass; ++count) {
        if (fd >= 0 && !port_talks_within(fd, signal_silence_limit_ms)) {
            std::puts(GPS_DATA_FAILED);
            return;
        }
        char* buf = static_cast<char*>(std::calloc(gps_buffer_size + 1, 1));
        if (buf)
            read_port(fd, buf);
        if (!buf || buf[0] == '\0') {
            std::puts(GPS_DATA_FAILED);
        } else if (std::strstr(buf, "$GPGSV")) {
            std::memset(&record, 0, sizeof record);
            if (GPGSV(buf, &record)) {
                std::puts(GPS_SIGNAL_OK);
                pass = 1;
            }
        }
        std::free(buf);
    }
}

} // namespace

const unsigned char gps_ubx_stop[12] = {0xB5, 0x62, 0x06, 0x04, 0x04, 0x00,
                                        0xFF, 0x07, 0x08, 0x00, 0x1C, 0x85};
const unsigned char gps_ubx_start[12] = {0xB5, 0x62, 0x06, 0x04, 0x04, 0x00,
                                         0xFF, 0x07, 0x09, 0x00, 0x1D, 0x87};

unsigned long long gps_power_figure(const char* text, size_t n)
{
    if (!text || n == 0)
        return 0;
    const char* eq = static_cast<const char*>(std::memchr(text, '=', n));
    if (!eq)
        return 0;
    const char* last = text + n - 1;   // the line end, not part of the figure
    unsigned long long figure = 0;
    for (const char* p = eq + 1; p < last; ++p) {
        unsigned digit = static_cast<unsigned char>(*p - '0');
        if (figure > (ULLONG_MAX - digit) / 10)
            return ULLONG_MAX;
        figure = figure * 10 + digit;
    }
    return figure;
}

bool gps_power_ok(const char* text, size_t n)
{
    return n > 0 && text[0] == '1' && gps_power_figure(text, n) == power_on_figure;
}

int GPGSV(char* text, gsv_record* rec)
{
    if (!text)
        return 0;
    enum { id, total, number, in_view, groups, checksum, ignored } state = id;
    int group = 0, field = 0;
    char* p = text;
    for (;;) {
        char* end = std::strpbrk(p, ",*");
        bool last = end == nullptr;
        if (end)
            *end = '\0';
        switch (state) {
        case id:
            store(rec->id, sizeof rec->id, p);
            state = total;
            break;
        case total:
            store(rec->total, sizeof rec->total, p);
            state = number;
            break;
        case number:
            store(rec->number, sizeof rec->number, p);
            state = in_view;
            break;
        case in_view:
            store(rec->in_view, sizeof rec->in_view, p);
            state = groups;
            break;
        case groups: {
            gsv_satellite& s = rec->sat[group];
            char* slots[4] = {s.prn, s.elevation, s.azimuth, s.cn0};
            store(slots[field], 4, p);
            if (++field == 4) {
                int prn = slot_int(s.prn, sizeof s.prn);
                int cn = slot_int(s.cn0, sizeof s.cn0);
                std::printf("PRN= %d, CN: %d\n", prn, cn);
                if (cn > GPS_CN0_THRESHOLD)
                    return 1;
                field = 0;
                if (++group == 4)
                    state = checksum;
            }
            break;
        }
        case checksum:
            store(rec->checksum, sizeof rec->checksum, p);
            state = ignored;
            break;
        case ignored:
            break;
        }
        if (last)
            return 0;
        p = end + 1;
    }
}

int gps_wait_first_sentence(int fd, char* buf, int limit_ms)
{
    static const char* const tags[] = {"$GPGGA", "$GPRMC", "$GPGSA", "$GPGSV",
                                       "$GPGLL", "$GPZDA", "$GPVTG"};
    long long deadline = now_ms() + limit_ms;
    for (;;) {
        std::memset(line_buffer, 0, sizeof line_buffer);

        // A receiver that never talks again, or a port that has hung up or
        // fails, ends the wait with the failed verdict instead of a hang.
        long long left = deadline - now_ms();
        if (left <= 0 || fd < 0)
            break;
        pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (pfd.revents & (POLLERR | POLLNVAL)))
            break;
        ssize_t got = read(fd, buf, gps_buffer_size);
        if (got < 0 && errno != EINTR && errno != EAGAIN)
            break;
        if (got == 0 && (pfd.revents & POLLHUP))
            break;
        size_t n = got > 0 ? static_cast<size_t>(got) : 0;
        buf[n] = '\0';

        if (n > first_line_limit) {
            std::printf("Discarding \"%s\"\n", buf);
            break;
        }
        std::memcpy(line_buffer, buf, n + 1);
        if (!std::strchr(line_buffer, '\n') || !std::strchr(line_buffer, '$'))
            continue;
        for (const char* tag : tags) {
            if (std::strstr(line_buffer, tag)) {
                std::puts(GPS_COLD_START_OK);
                return 1;
            }
        }
        break;
    }
    std::puts(GPS_COLD_START_FAILED_01);
    return 0;
}

int gps_test()
{
    if (!power_up())
        return 0;

    gps_set_tty_mode(raw_mode);
    char* buf = static_cast<char*>(std::calloc(gps_buffer_size + 1, 1));
    int fd = open(gps_port, O_RDWR);
    bool started = false;
    if (buf) {
        started = cold_start(fd, buf);
    } else {
        // No buffer to read into: nothing can be received.
        std::perror("GPS read buffer");
        std::puts(GPS_DATA_FAILED_00);
    }
    std::free(buf);   // the data, stop and start stages' buffer
    if (started)
        signal_check(fd);
    if (fd >= 0)
        close(fd);
    return 0;
}
