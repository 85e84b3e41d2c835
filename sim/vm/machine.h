// The real-kernel board's machine: qemu-system-arm's vexpress-a9 booting
// the board build's kernel with the run's initramfs, its serial lines
// (console, GPS, control) on sockets of ours, its QMP monitor for the
// screen's pictures, and the run from boot to the program's end.
#ifndef BOARDSIM_VM_MACHINE_H
#define BOARDSIM_VM_MACHINE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace sim {

class Board;
struct CommandLine;
struct GuestPlan;

// Boots the machine (the pieces in vmdir, initrd as its initramfs) and runs
// it to the guest program's end, relaying what the guest and the board's
// host-served models say, and ending the run at o.timeout or a stop
// signal read from stops_fd.  Gives boardsim's exit status, and the
// pictures saved for --snapshots in shots.
int run_machine(const CommandLine& o, Board& board, GuestPlan& plan, const std::string& vmdir,
                const std::string& initrd, int stops_fd, std::vector<std::string>* shots);

// A kept board's ties to its state (sim/vm/kept.cpp): the socket its
// runs come in on, and what the keeper tells the state as it goes.
struct KeptBoard {
    int listen_fd = -1;
    std::function<void(pid_t qemu)> booting;        // qemu started
    std::function<void()> ready;                    // up: --keep may return
    std::function<void(const std::string&)> gone;   // the machine stopped by itself (why)
    std::function<void()> remove;                   // switched off at --stop: the state goes
};

// Boots the machine as run_machine does, then keeps it up, running each
// program a client sends (kept.cpp's --on) until --stop, a stop signal
// from stops_fd or the machine's own end.  Gives the keeper's exit status.
int keep_machine(const CommandLine& o, Board& board, GuestPlan& plan, const std::string& vmdir,
                 const std::string& initrd, int stops_fd, KeptBoard& k);

} // namespace sim

#endif
