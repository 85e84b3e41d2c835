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

namespace records {

inline constexpr TestRecord GPS = {
    .name = "GPS",
    .kind = Kind::judged,
    // Judged by absence: a signal check that never passes prints nothing
    // of its own.
    .pass = {line(GPS_SIGNAL_OK, "{line}", "gps.signal")},
    .missing = "no satellite above 44 dB-Hz",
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
    .waits = "about 5 s of fixed waits, then up to 180 NMEA lines (about 20 s at one burst a second)",
    .question = "",
    .prompt = "",
    .devices = {GPS_POWER_PATH, GPS_PORT_PATH},
    .apart = {},
};

} // namespace records

#endif
