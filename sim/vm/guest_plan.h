// What the real-kernel board's guest gets from the scenario: every item is
// either made in the guest (an attribute file, a program, a working-
// directory file, an environment variable, and for a node whatever its
// model's counterpart asks for: a kernel device node, a uinput key or touch
// panel, one of the kernel's LEDs, a port or attribute served from the
// host) or it cannot be made on this kernel, and then the run is refused
// with one line naming it: a fault that is not there must not look like a
// pass.
#ifndef BOARDSIM_VM_GUEST_PLAN_H
#define BOARDSIM_VM_GUEST_PLAN_H

#include <string>
#include <vector>

#include "initramfs.h"
#include "scenario.h"

namespace sim {

struct GuestPlan {
    Cpio cpio;                          // the scenario's files, for the initramfs
    std::vector<std::string> lines;     // the plan's lines (wire.h)
    std::vector<std::string> refused;   // what cannot be made, one line each
    std::string gps_port;               // the board path of the guest's serial port to the host, if any
    std::vector<std::string> host_served;   // the board paths whose models serve the guest from the host
};

// The plan of scenario s; healthy is the healthy board, whose devices the
// kernel's own stand for.
GuestPlan plan_guest(const Scenario& s, const Scenario& healthy);

// A text of the plan: hex, "00" for an empty one.
std::string hex(const std::string& s);

} // namespace sim

#endif
