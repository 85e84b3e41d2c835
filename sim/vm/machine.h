// The real-kernel board's machine: qemu-system-arm's vexpress-a9 booting
// the board build's kernel with the run's initramfs, its serial lines
// (console, GPS, control) on sockets of ours, its QMP monitor for the
// screen's pictures, and the run from boot to the program's end.
#ifndef BOARDSIM_VM_MACHINE_H
#define BOARDSIM_VM_MACHINE_H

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

} // namespace sim

#endif
