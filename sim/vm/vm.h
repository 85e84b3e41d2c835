// The real-kernel board: boardsim --vm boots Debian's armhf kernel under
// qemu's vexpress-a9 machine with an initramfs made for the run (busybox,
// the board build's boardtest and boardrun, the guest agent, the
// scenario's attributes, programs and files) and runs the test inside.
// The frame buffer and the VTs are the kernel's own; the keys and the
// touch panel are uinput devices the agent feeds with the scenario's
// presses and strokes; the GPS port is the second UART, whose other end is
// the scenario's receiver model on the host.  See sim/vm/host.cpp.
#ifndef BOARDSIM_VM_H
#define BOARDSIM_VM_H

namespace sim {

struct CommandLine;
struct KeptBoard;

// boardsim --vm [--scenario S] [--gps-log FILE] [--snapshots DIR] [--timeout S]
//               (TEST [ARGS] | --exec PROGRAM [--] [ARGS]): boardsim's exit status.
int vm_main(const CommandLine& cl);

// The keeper of a kept board (sim/vm/kept.cpp): boots it as vm_main
// would, then serves its runs until it is switched off.
int vm_keep(const CommandLine& cl, KeptBoard& k);

} // namespace sim

#endif
