// A serial-like device node with nothing behind it: opens, takes writes,
// never sends a byte.  Base of the talking models too (see pty_node.h).
//
// The model keeps no descriptor of the slave: the master then hangs up
// (poll shows POLLHUP, a read without data fails with EIO) exactly while
// no one has the slave open, which is how a model knows that the port is
// closed and that what its device sends goes nowhere.  Bytes the program
// wrote before its close stay readable on the master until they are read.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <umockdev.h>

#include <stdexcept>

#include "board.h"
#include "pty_node.h"
#include "kernel_side.h"

namespace sim {

PtyNode::PtyNode(Board& board, const std::string& path, const std::string& subsystem)
    : board_(board)
{
    add_pty_node(board, path, subsystem);
    master_ = umockdev_testbed_get_dev_fd(board.testbed(), path.c_str());
    if (master_ < 0)
        throw std::runtime_error("no pty master for " + path);
    // Named through the master: the testbed's node stops being a link to
    // the pty once the board is built (each run binds the pty over it).
    char name[128];
    if (ptsname_r(master_, name, sizeof name) == 0)
        slave_path_ = name;
}

bool PtyNode::opened() const
{
    pollfd p = {master_, 0, 0};
    return poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

void PtyNode::drop_input() const
{
    if (slave_path_.empty())
        return;
    int fd = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        tcflush(fd, TCIFLUSH);
        close(fd);
    }
}

namespace {

class SilentPty : public Model {
public:
    SilentPty(Board& b, const std::string& path, const Params&) : node_(b, path) {}

private:
    PtyNode node_;
};

} // namespace

BOARDSIM_MODEL("pty", "a serial-like node that takes writes and never sends", SilentPty, no_counterpart);

} // namespace sim
