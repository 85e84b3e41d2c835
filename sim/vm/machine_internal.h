// The real-kernel board's machine as its two users see it: a one-shot
// run (machine.cpp) and a kept board's serving (machine_keep.cpp).  Only
// those two files include it.
#ifndef BOARDSIM_VM_MACHINE_INTERNAL_H
#define BOARDSIM_VM_MACHINE_INTERNAL_H

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "boardsim_options.h"

namespace sim {

class Board;
struct GuestPlan;
struct KeptBoard;

namespace machine_detail {

using clock_type = std::chrono::steady_clock;

// How long the guest program has to end after it is asked to (the
// timeout, a stop signal) before the machine is switched off.
const int stop_grace_ms = 5000;

// A listening socket that qemu connects to.
struct Listener {
    int fd = -1;
    std::string path;
    Listener(const std::string& dir, const std::string& name);
    ~Listener();
};

class Machine {
public:
    Machine(const CommandLine& o, Board& board, GuestPlan& plan, const std::string& vmdir, const std::string& initrd);
    ~Machine();

    void kill_qemu();
    void open_gps_pty();
    void relay_lines(const pollfd& gps, const pollfd& con, const pollfd& pty);
    int run(int stops_fd);
    int end_status(int wait_status) const;

    std::vector<std::string> shots() const { return shots_; }

    pid_t qemu_pid() const { return pid_; }

    int serve(KeptBoard& k, int stops_fd);

private:
    void show_console_tail() const;
    static double boot_wait_seconds();
    static std::string extra_append();
    static std::string kernel(const std::string& vmdir);
    static int accept_from(Listener& l);
    std::string qmp(const std::string& cmd);
    std::string read_qmp_line();
    static std::string seconds_text(double s);
    void snapshot();
    void snapshot_to(const std::string& into, const std::string& shown, const std::string& name);

    const CommandLine& o_;
    Board& board_;
    GuestPlan& plan_;
    std::string dir_;
    std::unique_ptr<Listener> ctl_l_, gps_l_, con_l_, qmp_l_;
    pid_t pid_ = -1;
    int ctl_ = -1, gps_ = -1, con_ = -1, qmp_ = -1, gps_pty_ = -1;
    int stop_signal_ = 0;
    bool timed_out_ = false;   // --timeout ran out; the program was asked to end
    double timeout_ = o_.timeout;
    int err_ = 2;              // where boardsim's own words about the run go
    std::string console_, qmp_buf_, qmp_in_;
    unsigned long qmp_id_ = 0;
    std::vector<uint8_t> last_shot_;
    bool seen_screen_ = false;
    bool started_ = false;   // the agent has laid the board out
    std::vector<std::string> shots_;
};

} // namespace machine_detail

} // namespace sim

#endif
