// GPS's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_GPS_RECORD_H
#define BOARDTEST_PROBES_GPS_RECORD_H

#include "record.h"

#define GPS_POWER_PATH "/sys/devices/platform/vexa2-pm-gps.0/power_on"
#define GPS_PORT_PATH "/dev/ttySAC1"

// The power verdicts are followed by the PMU's report, whose own line end
// ends their line.
#define GPS_POWER_CANT_OPEN "[GPS] Can't Open GPS sysfs power control"
#define GPS_POWER_OK "[GPS] Power on ok ; PMU "
#define GPS_POWER_FAILED "[GPS] Power on failed ; PMU "
#define GPS_DATA_OK "[GPS] NMEA data receive OK"
// Alone, a read without data in the signal check: no verdict of its own.
#define GPS_DATA_FAILED "[GPS] NMEA data receive failed"
#define GPS_DATA_FAILED_00 GPS_DATA_FAILED " 00"
#define GPS_COLD_START_OK "[GPS] Cold start testing OK"
#define GPS_COLD_START_FAILED "[GPS] Cold start testing failed"
#define GPS_COLD_START_FAILED_00 GPS_COLD_START_FAILED " 00"
#define GPS_COLD_START_FAILED_01 GPS_COLD_START_FAILED " 01"
#define GPS_SIGNAL_OK "[GPS] Signal testing OK"

// A satellite whose C/N0 (dB-Hz) is above this passes the signal check.
#define GPS_CN0_THRESHOLD 44
// Lines the signal check reads before it gives up, and about what they
// take from a receiver that sends one burst a second.
#define GPS_SIGNAL_READS 180
#define GPS_SIGNAL_SECONDS 20

// The fixed waits before the signal check: the receiver is given
// GPS_FRAME_SECONDS after the UBX stop frame and again after the start
// frame, and each of the three raw reads of the port (the data check, the
// drain after the stop, the silence check) waits up to its VTIME, in tenths
// of a second, for a first byte.  GPS_FIXED_WAIT_SECONDS is what they make
// together.
#define GPS_FRAME_SECONDS 1
#define GPS_RAW_READ_TENTHS 10
#define GPS_FIXED_WAIT_SECONDS 5

namespace records {

inline constexpr TestRecord GPS = {
    .name = "GPS",
    .kind = Kind::judged,
    // Judged by absence: a signal check that never passes prints nothing
    // of its own.
    .pass = {line(GPS_SIGNAL_OK, "{line}", "gps.signal")},
    .missing = "no satellite above " RECORD_STRING(GPS_CN0_THRESHOLD) " dB-Hz",
    .missing_label = "gps.no-signal",
    .fail = {prefix(GPS_POWER_CANT_OPEN, "GPS power attribute cannot be opened", "gps.power-cant-open"),
             prefix(GPS_POWER_FAILED, "{line}", "gps.power-failed"),
             line(GPS_DATA_FAILED_00, "no data from the receiver", "gps.no-data-00"),
             line(GPS_COLD_START_FAILED_00, "receiver kept talking after the stop command",
                  "gps.cold-start-00"),
             line(GPS_COLD_START_FAILED_01, "no known NMEA sentence after the start command",
                  "gps.cold-start-01")},
    .stderr_label = "",
    .limit = 90,
    .waits = "about " RECORD_STRING(GPS_FIXED_WAIT_SECONDS) " s of fixed waits, then up to "
             RECORD_STRING(GPS_SIGNAL_READS) " NMEA lines (about " RECORD_STRING(GPS_SIGNAL_SECONDS)
             " s at one burst a second)",
    .question = "",
    .prompt = "",
    .devices = {GPS_POWER_PATH, GPS_PORT_PATH},
    .apart = {},
};

static_assert(GPS_FIXED_WAIT_SECONDS == 2 * GPS_FRAME_SECONDS + 3 * GPS_RAW_READ_TENTHS / 10,
              "GPS's fixed waits are its two frame waits and three raw reads");

} // namespace records

#endif
