// A pty standing in for a character device node.  The program opens the
// slave side through the testbed's /dev; the model holds the master.
#ifndef BOARDSIM_PTY_NODE_H
#define BOARDSIM_PTY_NODE_H

#include <string>

#include "boardsim.h"

namespace sim {

class PtyNode {
public:
    PtyNode(Board& board, const std::string& path, const std::string& subsystem = "tty");
    ~PtyNode();
    PtyNode(const PtyNode&) = delete;
    PtyNode& operator=(const PtyNode&) = delete;

    int master() const { return master_; }   // owned by the testbed
    int slave() const { return slave_; }     // the model's own slave descriptor
    Board& board() const { return board_; }

private:
    Board& board_;
    int master_ = -1;
    int slave_ = -1;
};

} // namespace sim

#endif
