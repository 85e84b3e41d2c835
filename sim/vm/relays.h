// The relays of the real-kernel board: what crosses the control line
// between the guest's agent and the host (the program's output and exit
// status, the host attributes' writes and read-backs, the attributes after
// the run), and the GPS line between the guest's UART and the receiver
// model's pty.
#ifndef BOARDSIM_VM_RELAYS_H
#define BOARDSIM_VM_RELAYS_H

#include <string>

namespace sim {

class Board;

void write_all(int fd, const std::string& s);

// A frame of the control line (wire.h).
std::string frame(char type, const std::string& payload);

// Takes the whole frames the agent sent from in, and relays each: the
// program's output to out and err (dropped where they are -1), a host attribute's write to its model on the
// board (and the read-back to the agent over ctl), an attribute after the
// run to the board.  started becomes true when the board is laid out;
// true (and the program's wait status) at the program's end.
bool take_frames(std::string& in, Board& board, int ctl, int out, int err, bool* started, int* status);

// Bytes on the GPS line.  Both ends are non-blocking: what the far end
// cannot take now (no one in the guest reads the port, so the UART's
// FIFO stays full) is lost, as on a serial line without flow control.
void pass_bytes(int from, int to);

} // namespace sim

#endif
