// A GPS receiver speaking NMEA 0183 and UBX on the board's serial port
// /dev/ttySAC1.
//
// The port is a pty: the program holds the slave, the model the master, so
// the kernel's line discipline sits between them as on the board.  Its
// quirks are real and stay visible: ICRNL (left on by the program) turns
// the CR of every CR LF into a line end of its own, so each sentence is
// followed by an empty line in line mode; bytes waiting when the port
// switches to canonical mode come out of the next read as one line.
//
// Behaviour:
// - Off until the power attribute (power=PATH, a gps-power model) gets a
//   text starting with '1'; boots for boot_ms (default 200), then sends a
//   burst of sentences every second: RMC, VTG, GGA, GSA, the GSV messages
//   of sats=..., GLL.  Bytes are paced at 9600 baud (1.04 ms per byte)
//   whether or not anyone reads; a byte the port cannot take is lost, as on
//   a UART.
// - Every byte from the program is recorded.  The UBX CFG-RST stop frame
//   (cold-start mask, controlled GPS stop) ends the output before the next
//   byte; the start frame (controlled GPS start) ends any output, keeps
//   quiet for quiet_ms (default 1300) and starts again from a fresh start
//   (a new first burst).  Frames are matched byte for byte over the last 12
//   bytes received (ubx_cfg_rst_stop(), ubx_cfg_rst_start()); anything else
//   is ignored.
// - Faults: silent=1 never talks; ignore_stop=1 keeps talking after the
//   stop frame; mute_after_start=1 never talks again after the start frame;
//   falls_silent_after=N talks for N bursts after the start frame, then
//   never again;
//   restart_first=BODY sends the sentence BODY first after a restart
//   (restart_first_len=N pads its last field so its line, CR LF included,
//   is N bytes).
// - replay=FILE says what a captured log says instead of the bursts above
//   (sats= and restart_first= then do nothing): its bursts, cut as
//   gps_log.cpp tells, from the log's start at every power-on and every
//   start frame, silent on the stop frame like any burst, and silent at
//   the log's end, or with loop=yes from its start again.  FILE is taken
//   from the scenario file's directory and may not lead out of it.
// The port starts each run with a board's boot settings (see the
// constructor) and empty queues.  Echo is on until the program turns it
// off.  As on a board, the receiver's bytes reach the line discipline only
// while someone has the port open: while the program has not opened it
// yet, or has closed it, they go nowhere (nothing is echoed, nothing waits
// for a later open), and what the program left unread when it closed the
// port is dropped.  Whether the port is open is checked before every byte.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "board.h"
#include "gps_receiver.h"
#include "kernel_side.h"

namespace sim {

namespace {

const unsigned char ubx_class_cfg = 0x06;
const unsigned char ubx_id_rst = 0x04;
const unsigned nav_bbr_cold_start = 0x07FF;   // battery-backed data cleared by a cold start
const unsigned char reset_controlled_gps_stop = 0x08;
const unsigned char reset_controlled_gps_start = 0x09;

std::string cfg_rst(unsigned nav_bbr_mask, unsigned char reset_mode)
{
    std::string payload;
    payload += static_cast<char>(nav_bbr_mask & 0xFF);
    payload += static_cast<char>(nav_bbr_mask >> 8);
    payload += static_cast<char>(reset_mode);
    payload += '\0';   // reserved
    return ubx_frame(ubx_class_cfg, ubx_id_rst, payload);
}

// A yes/no parameter: yes or 1, no or 0 (the default).
bool yes_or_no(const Params& params, const std::string& key)
{
    std::string v = params.get(key, "no");
    if (v == "yes" || v == "1")
        return true;
    if (v == "no" || v == "0")
        return false;
    throw std::runtime_error(key + "= takes yes or no, not '" + printable(v) + "'");
}

std::string two_digits(int v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v % 100);
    return b;
}

} // namespace

std::string nmea_sentence(const std::string& body)
{
    unsigned sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum & 0xFF);
    return "$" + body + tail;
}

std::string ubx_frame(unsigned char msg_class, unsigned char msg_id, const std::string& payload)
{
    std::string body;
    body += static_cast<char>(msg_class);
    body += static_cast<char>(msg_id);
    body += static_cast<char>(payload.size() & 0xFF);
    body += static_cast<char>((payload.size() >> 8) & 0xFF);
    body += payload;
    unsigned char ck_a = 0, ck_b = 0;
    for (unsigned char c : body) {
        ck_a = static_cast<unsigned char>(ck_a + c);
        ck_b = static_cast<unsigned char>(ck_b + ck_a);
    }
    return std::string("\xB5\x62", 2) + body + static_cast<char>(ck_a) + static_cast<char>(ck_b);
}

std::string ubx_cfg_rst_stop()
{
    return cfg_rst(nav_bbr_cold_start, reset_controlled_gps_stop);
}

std::string ubx_cfg_rst_start()
{
    return cfg_rst(nav_bbr_cold_start, reset_controlled_gps_start);
}

GpsReceiver::GpsReceiver(Board& board, const std::string& path, const Params& params)
    : node_(board, path),
      power_path_(params.get("power", "")),
      silent_(params.get_int("silent", 0) != 0),
      ignore_stop_(params.get_int("ignore_stop", 0) != 0),
      mute_after_start_(params.get_int("mute_after_start", 0) != 0),
      falls_silent_after_(static_cast<int>(params.get_int("falls_silent_after", 0))),
      restart_first_(params.get("restart_first", "")),
      restart_first_len_(params.get_int("restart_first_len", 0)),
      sats_(split(params.get("sats", ""), ' ')),
      loop_(yes_or_no(params, "loop")),
      boot_(params.get_int("boot_ms", 200)),
      quiet_(params.get_int("quiet_ms", 1300))
{
    if (params.has("replay")) {
        // A scenario's line names a file beside it; boardsim --gps-log
        // (no directory) a path as the engineer gave it.
        std::string file = params.get("replay");
        log_ = load_gps_log(params.dir.empty() ? file : file_beside(params.dir, file, "GPS log"));
        replaying_ = true;
    }
    // umockdev hands out its ptys in raw mode; a board's serial port comes
    // up with the kernel's standard tty settings at 9600 baud instead
    // (input CR to NL, echo, canonical lines), and those are what the
    // program changes only in part.
    if (node_.get_mode(boot_mode_)) {
        boot_mode_.c_iflag = ICRNL | IXON;
        boot_mode_.c_oflag = OPOST | ONLCR;
        boot_mode_.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
        boot_mode_.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
        boot_mode_.c_cc[VINTR] = 003;
        boot_mode_.c_cc[VQUIT] = 034;
        boot_mode_.c_cc[VERASE] = 0177;
        boot_mode_.c_cc[VKILL] = 025;
        boot_mode_.c_cc[VEOF] = 004;
        boot_mode_.c_cc[VTIME] = 0;
        boot_mode_.c_cc[VMIN] = 1;
        cfsetspeed(&boot_mode_, B9600);
        node_.set_mode(boot_mode_);
    }
}

GpsReceiver::~GpsReceiver()
{
    stop();
}

std::chrono::milliseconds GpsReceiver::due(int index) const
{
    if (!replaying_)
        return std::chrono::seconds(index);
    size_t n = log_.bursts.size(), i = static_cast<size_t>(index);
    if (i < n || !loop_)
        return log_.bursts[std::min(i, n - 1)].at;
    return log_.period * static_cast<long>(i / n) + log_.bursts[i % n].at;
}

std::string GpsReceiver::burst(int index, bool after_restart) const
{
    if (replaying_) {
        size_t n = log_.bursts.size(), i = static_cast<size_t>(index);
        return i < n || loop_ ? log_.bursts[i % n].bytes : "";
    }
    // Time of day counts seconds from the (re)start; no fix yet.
    int t = index;
    std::string hms = two_digits(t / 3600) + two_digits(t / 60 % 60) + two_digits(t % 60) + ".00";
    std::string out;
    if (index == 0 && after_restart && !restart_first_.empty()) {
        std::string body = restart_first_;
        if (restart_first_len_ > 0) {
            long pad = restart_first_len_ - static_cast<long>(nmea_sentence(body).size());
            if (pad > 0)
                body += std::string(static_cast<size_t>(pad), 'X');
        }
        out += nmea_sentence(body);
    }
    out += nmea_sentence("GPRMC," + hms + ",V,,,,,,,,,,N");
    out += nmea_sentence("GPVTG,,,,,,,,,N");
    out += nmea_sentence("GPGGA," + hms + ",,,,,0,00,99.99,,,,,,");
    out += nmea_sentence("GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99");
    size_t count = sats_.size();
    size_t messages = (count + 3) / 4;
    for (size_t m = 0; m < messages; ++m) {
        std::string body = "GPGSV," + std::to_string(messages) + "," + std::to_string(m + 1) + "," +
                           two_digits(static_cast<int>(count));
        for (size_t k = m * 4; k < count && k < m * 4 + 4; ++k)
            body += "," + sats_[k];
        out += nmea_sentence(body);
    }
    out += nmea_sentence("GPGLL,,,,," + hms + ",V,N");
    return out;
}

void GpsReceiver::start()
{
    stop();
    node_.set_mode(boot_mode_);
    node_.drop_input();
    // Drop whatever the master still holds from an earlier run.
    char junk[512];
    pollfd waiting = {node_.master(), POLLIN, 0};
    while (poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) &&
           read(node_.master(), junk, sizeof junk) > 0) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = false;
        powered_ = false;
        stopped_ = false;
        restarted_ = false;
        fresh_ = true;
        ++epoch_;
        received_.clear();
        window_.clear();
        was_open_ = node_.opened();
    }
    if (!power_path_.empty()) {
        if (auto* p = node_.board().model_as<GpsPower>(power_path_))
            p->on_write([this](const std::string& w) { power(w); });
    }
    talker_ = std::thread([this] { talk(); });
    listener_ = std::thread([this] { listen(); });
}

void GpsReceiver::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        ++epoch_;
    }
    cv_.notify_all();
    if (talker_.joinable())
        talker_.join();
    if (listener_.joinable())
        listener_.join();
}

std::string GpsReceiver::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

termios GpsReceiver::port_mode() const
{
    termios t{};
    node_.get_mode(t);
    return t;
}

void GpsReceiver::power(const std::string& written)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool on = !written.empty() && written[0] == '1';
    if (on && !powered_) {
        powered_ = true;
        fresh_ = true;
        talk_from_ = clock::now() + boot_;
    } else if (!on && !written.empty()) {
        powered_ = false;
        ++epoch_;
    }
    cv_.notify_all();
}

bool GpsReceiver::port_open()
{
    // Caller holds mutex_, so no byte is sent while input is dropped.
    bool open = node_.opened();
    if (was_open_ && !open)
        node_.drop_input();
    was_open_ = open;
    return open;
}

void GpsReceiver::frame_byte(unsigned char c)
{
    // Caller holds mutex_.
    static const std::string stop_frame = ubx_cfg_rst_stop();
    static const std::string start_frame = ubx_cfg_rst_start();
    received_ += static_cast<char>(c);
    window_ += static_cast<char>(c);
    if (window_.size() > stop_frame.size())
        window_.erase(0, 1);
    if (window_ == stop_frame) {
        if (!ignore_stop_) {
            stopped_ = true;
            ++epoch_;
        }
    } else if (window_ == start_frame) {
        ++epoch_;
        restarted_ = true;
        fresh_ = true;
        stopped_ = mute_after_start_;
        talk_from_ = clock::now() + quiet_;
    }
    cv_.notify_all();
}

void GpsReceiver::listen()
{
    for (;;) {
        bool open;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_)
                return;
            open = port_open();
        }
        // A master whose slave no one holds shows POLLHUP at once: what
        // the program wrote before its close is still read, then the
        // listener waits for the next open.
        pollfd p = {node_.master(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
            if (!open || (p.revents & POLLHUP)) {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return quit_; });
            }
            continue;
        }
        unsigned char buf[256];
        ssize_t n = read(node_.master(), buf, sizeof buf);
        if (n <= 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        for (ssize_t i = 0; i < n; ++i)
            frame_byte(buf[i]);
    }
}

void GpsReceiver::talk()
{
    int index = 0;
    bool after_restart = false;
    bool ended = false;   // a log replayed to its end: silent until a restart
    clock::time_point origin;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (silent_ || !powered_ || stopped_) {
            cv_.wait(lock);
            continue;
        }
        if (fresh_) {
            fresh_ = false;
            index = 0;
            after_restart = restarted_;
            origin = talk_from_;
            ended = false;
        }
        if (ended) {
            cv_.wait(lock);
            continue;
        }
        clock::time_point next_burst = origin + due(index);
        if (clock::now() < next_burst) {
            unsigned e = epoch_;
            cv_.wait_until(lock, next_burst, [&] { return quit_ || epoch_ != e || fresh_; });
            continue;
        }
        std::string out = burst(index, after_restart);
        unsigned epoch = epoch_;
        auto t0 = clock::now();
        bool cut = false;
        for (size_t i = 0; i < out.size() && !cut; ++i) {
            // Wait for this byte's slot; a stop or start frame cuts the
            // burst before the next byte.
            if (cv_.wait_until(lock, t0 + byte_time * static_cast<long>(i),
                               [&] { return quit_ || epoch_ != epoch; })) {
                cut = true;
                break;
            }
            pollfd p = {node_.master(), POLLOUT, 0};
            if (port_open() && poll(&p, 1, 0) == 1 && (p.revents & POLLOUT))
                (void)!write(node_.master(), &out[i], 1);
        }
        if (cut)
            continue;
        ++index;
        ended = replaying_ && !loop_ && static_cast<size_t>(index) >= log_.bursts.size();
        if (after_restart && falls_silent_after_ > 0 && index >= falls_silent_after_)
            stopped_ = true;
    }
}

void replay_gps_log(Scenario& scenario, const std::string& port, const std::string& file)
{
    for (auto& item : scenario.items) {
        if (item.kind == Item::node && item.key == port && item.model == "gps-receiver") {
            item.params.values["replay"] = file;
            item.params.dir.clear();
            item.where = "--gps-log";
            return;
        }
    }
    throw std::runtime_error("--gps-log: scenario " + printable(scenario.name) + " has no gps-receiver on " + port);
}

namespace {

// On the real kernel: the guest's free UART at the port's path, whose far
// end is this model on the host.
void gps_receiver_on_kernel(KernelSide& kernel, const Item& item)
{
    kernel.host_serial_port(item.key);
}

} // namespace

BOARDSIM_MODEL("gps-receiver",
               "GPS receiver on a pty: NMEA bursts at 9600 baud, UBX CFG-RST stop/start "
               "(power=PATH sats=\"P,E,A,C ...\" silent ignore_stop mute_after_start falls_silent_after "
               "restart_first[_len] boot_ms quiet_ms replay=FILE loop=yes)",
               GpsReceiver, gps_receiver_on_kernel);

} // namespace sim
