// A GPS receiver's captured output (`cat /dev/ttySAC1 > gps.log`, or any
// NMEA logger's file) cut into the bursts the receiver sent it in, for
// the gps-receiver model to send again.  See gps_log.cpp.
#ifndef BOARDSIM_GPS_LOG_H
#define BOARDSIM_GPS_LOG_H

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct GpsLog {
    struct Burst {
        std::chrono::milliseconds at;   // when it is due, from the start of the replay
        std::string bytes;              // exactly as logged
    };
    std::vector<Burst> bursts;
    // Where the log came from: its header, the "#: KEY: VALUE" lines it
    // starts with (receiver, where, when, who), in order.
    std::vector<std::pair<std::string, std::string>> source;
    // Looping, the log begins again this long after its own start: one
    // second after its last burst.
    std::chrono::milliseconds period{0};
};

// The largest log replayed.
constexpr long gps_log_max_size = 16L << 20;

// Cuts a log into bursts.  Throws std::runtime_error, naming the log as
// `shown` (and the line, for a bad timing line), for a log that is empty
// or holds no NMEA sentence.
GpsLog parse_gps_log(const std::string& text, const std::string& shown);

// The header as one line ("receiver: X; where: Y; ..."), or empty for a
// log without one.
std::string gps_log_source(const GpsLog& log);

// What boardsim says of a log it was given (--gps-log): "GPS log PATH:
// " and its header, or empty for a log without one.  Throws as
// load_gps_log() does.
std::string gps_log_note(const std::string& path);

// Reads and cuts the log at path: a regular file of at most
// gps_log_max_size bytes, else a one-line error naming it.
GpsLog load_gps_log(const std::string& path);

} // namespace sim

#endif
