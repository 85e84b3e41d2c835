// GPS: the parts of the test that judge what the receiver sends.
#ifndef BOARDTEST_PROBES_GPS_H
#define BOARDTEST_PROBES_GPS_H

#include <cstddef>

// One GSV sentence as GPGSV keeps it: fixed-width character slots, each
// field cut to its slot and padded with NULs, so a full slot has no NUL.
struct gsv_satellite {
    char prn[4];
    char elevation[4];
    char azimuth[4];
    char cn0[4];
};
struct gsv_record {
    char id[8];          // address field with its '$'
    char total[4];       // number of messages
    char number[4];      // message number
    char in_view[4];     // satellites in view
    gsv_satellite sat[4];
    char checksum[4];
};

// Parses one GSV sentence (modified: every field separator becomes a NUL)
// into record, printing "PRN= %d, CN: %d\n" per complete satellite group.
// 1 as soon as a satellite's C/N0 is above GPS_CN0_THRESHOLD (gps_record.h),
// else 0; 0 for a null text.
int GPGSV(char* text, gsv_record* record);

// The two UBX CFG-RST frames the test sends (cold-start mask): stop, start.
extern const unsigned char gps_ubx_stop[12];
extern const unsigned char gps_ubx_start[12];

// Read-back rule of the receiver's power attribute, over the n bytes read:
// the figure after the first '=' up to the last byte (digits by their code
// minus '0' as an unsigned byte); a figure too large for the type stays at
// its maximum, so no long text can wrap around to 3000.
unsigned long long gps_power_figure(const char* text, size_t n);
// The power-up passes: first character '1' and the figure exactly 3000.
bool gps_power_ok(const char* text, size_t n);

// Limit on the wait for the first sentence after the start command.
constexpr int gps_first_sentence_limit_ms = 5000;
// The wait for the first sentence after the start command on the port fd
// (in line mode), reading into buf (8192 bytes plus a terminating NUL).
// Prints GPS_COLD_START_OK (gps_record.h) and returns 1, or prints the
// failure line(s) and returns 0 (a text of 512 characters or more, a first
// sentence none of the known ones, no sentence within limit_ms, or a port
// that reports an error or its end).
int gps_wait_first_sentence(int fd, char* buf, int limit_ms);

#endif
