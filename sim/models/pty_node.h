// A pty standing in for a character device node.  The program opens the
// slave side through the testbed's /dev; the model holds the master only,
// as a UART holds its wire: the kernel then tells it whether anyone has
// the port open (see pty.cpp).
#ifndef BOARDSIM_PTY_NODE_H
#define BOARDSIM_PTY_NODE_H

#include <termios.h>

#include <string>

#include "model.h"

namespace sim {

class PtyNode {
public:
    PtyNode(Board& board, const std::string& path, const std::string& subsystem = "tty");
    PtyNode(const PtyNode&) = delete;
    PtyNode& operator=(const PtyNode&) = delete;

    int master() const { return master_; }   // owned by the testbed
    Board& board() const { return board_; }

    // Whether anyone (the program; on the real-kernel board, the host's
    // end of the guest's UART) has the slave open now.
    bool opened() const;
    // Drops what waits unread on the slave's input, as the kernel drops a
    // serial port's input when the last opener closes it.  Opens the slave
    // for a moment: call it only while nothing is written to the master.
    void drop_input() const;
    // The port's settings, through the master (they are the slave's).
    bool get_mode(termios& t) const { return tcgetattr(master_, &t) == 0; }
    bool set_mode(const termios& t) const { return tcsetattr(master_, TCSANOW, &t) == 0; }

private:
    Board& board_;
    int master_ = -1;
    std::string slave_path_;
};

} // namespace sim

#endif
