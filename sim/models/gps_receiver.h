// The GPS receiver (model "gps-receiver"): a pty that speaks NMEA 0183
// and UBX, powered on by a "1" written to its gps-power attribute; it
// talks NMEA in 1 Hz bursts at 9600 baud (its own, or a captured log's)
// and obeys the UBX CFG-RST stop and start frames.  See gps_receiver.cpp.
#ifndef BOARDSIM_GPS_RECEIVER_H
#define BOARDSIM_GPS_RECEIVER_H

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "gps_log.h"
#include "gps_power.h"
#include "pty_node.h"

namespace sim {

// Sentences of NMEA 0183 with their checksum and CR LF.
std::string nmea_sentence(const std::string& body);

// A UBX frame: sync characters 0xB5 0x62, message class and id, payload
// length (little-endian, 16 bits), payload, and the two bytes of the 8-bit
// Fletcher checksum over class, id, length and payload.
std::string ubx_frame(unsigned char msg_class, unsigned char msg_id, const std::string& payload);

// The UBX CFG-RST (class CFG 0x06, id RST 0x04) frames the receiver obeys:
// clear the cold-start set of battery-backed data (mask 0x07FF), then
// stop (reset mode 0x08) or start (0x09) the GPS part in a controlled way.
std::string ubx_cfg_rst_stop();
std::string ubx_cfg_rst_start();

// boardsim --gps-log FILE: the scenario's receiver on port replays FILE (a
// path of this machine, taken as given) instead of what it would say; its
// other settings stay.  Throws when the scenario has no receiver there.
void replay_gps_log(Scenario& scenario, const std::string& port, const std::string& file);

class GpsReceiver : public Model {
public:
    GpsReceiver(Board& board, const std::string& path, const Params& params);
    ~GpsReceiver() override;
    void start() override;
    void stop() override;

    // Every byte the receiver got on its serial input during the last run.
    std::string received() const;
    // The port's settings as the line discipline has them now.
    termios port_mode() const;
    // Burst `index` after a power-on or (re)start, as the receiver sends
    // it, and when it is due from the start of talk.
    std::string burst(int index, bool after_restart) const;
    std::chrono::milliseconds due(int index) const;

    static constexpr auto byte_time = std::chrono::microseconds(1042);   // 10 bits at 9600 baud

private:
    using clock = std::chrono::steady_clock;
    void power(const std::string& written);
    void talk();
    void listen();
    void frame_byte(unsigned char c);
    bool port_open();   // someone has the port open; drops its input on the last close

    PtyNode node_;
    std::string power_path_;
    termios boot_mode_{};
    // Behaviour from the scenario.
    bool silent_;
    bool ignore_stop_;
    bool mute_after_start_;
    int falls_silent_after_;   // bursts after the start frame before silence; 0: never
    std::string restart_first_;    // a first sentence body after a restart
    long restart_first_len_;       // padded so its line is this long (0: as is)
    std::vector<std::string> sats_;   // "PRN,elevation,azimuth,C/N0" each
    bool replaying_ = false;          // replay=FILE: the log's bursts instead
    GpsLog log_;
    bool loop_;                       // the log begins again at its end (else: silence)
    std::chrono::milliseconds boot_, quiet_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool powered_ = false;
    bool stopped_ = false;
    bool restarted_ = false;
    bool fresh_ = true;
    unsigned epoch_ = 0;   // bumped on every stop and start: a burst in flight ends
    clock::time_point talk_from_;
    std::string received_;
    std::string window_;   // the last 12 bytes, for frame matching
    bool was_open_ = false;
    std::thread talker_, listener_;
};

} // namespace sim

#endif
