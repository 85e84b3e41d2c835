// What a device model is on the real-kernel board (boardsim --vm), where
// the program runs on Linux under qemu and the board's devices are the
// kernel's own, made by the guest's agent, or served from the host.  Each
// model registers a counterpart (model.h): a function that is given the
// scenario's item and tells the guest plan what to make for it, or why it
// cannot be made there.  A fault the kernel cannot show refuses the run:
// it must never look like a pass.  The plan itself is sim/vm/guest_plan.cpp.
#ifndef BOARDSIM_KERNEL_SIDE_H
#define BOARDSIM_KERNEL_SIDE_H

#include <linux/input.h>

#include <string>
#include <vector>

#include "scenario.h"

namespace sim {

// An input device the agent makes with uinput and feeds.
struct KernelInput {
    std::string path, name;
    bool touch = false;
    long wait_ms = 0;                  // after the program's open, before the first record
    std::vector<input_event> events;   // the model's records, times included
    bool paced = false;                // spaced as their times are (else all at once)
};

class KernelSide {
public:
    virtual ~KernelSide() = default;

    // The item cannot be made on this kernel: why, in a few words.
    virtual void refuse(const std::string& why) = 0;
    // Whether the item is the healthy board's own line for its path: a
    // device the kernel has itself behaves only as that.
    virtual bool as_on_healthy_board(const Item& item) const = 0;
    // A node at path with the device number of the kernel's /dev/NAME.
    virtual void kernel_node(const std::string& path, const std::string& name) = 0;
    // One of the kernel's LEDs at path, its brightness set first.
    virtual void kernel_led(const std::string& path, const std::string& brightness) = 0;
    virtual void input_device(const KernelInput& device) = 0;
    // The guest's free serial port (the second UART) at path; its far end
    // is the item's model on the host.
    virtual void host_serial_port(const std::string& path) = 0;
    // An attribute at path whose writes and read-backs are the item's
    // model's on the host.
    virtual void host_attribute(const std::string& path) = 0;
};

// A device the kernel has itself (its frame buffer, its VTs, /dev/mem): the
// kernel's node NAME when the item is the healthy board's line, refused
// otherwise (false).
bool kernel_own_device(KernelSide& kernel, const Item& item, const std::string& name);

// A model with nothing like it on the kernel: refuses the run.
void no_counterpart(KernelSide& kernel, const Item& item);

} // namespace sim

#endif
