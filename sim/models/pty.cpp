// A serial-like device node with nothing behind it: opens, takes writes,
// never sends a byte.  Base of the talking models too (see pty_node.h).
#include "pty_node.h"

#include <fcntl.h>
#include <unistd.h>
#include <umockdev.h>

#include <stdexcept>

namespace sim {

PtyNode::PtyNode(Board& board, const std::string& path, const std::string& subsystem)
    : board_(board)
{
    add_pty_node(board, path, subsystem);
    master_ = umockdev_testbed_get_dev_fd(board.testbed(), path.c_str());
    if (master_ < 0)
        throw std::runtime_error("no pty master for " + path);
    // While no one else has the slave open, the master reads EIO; keep one
    // open so the program's opens and closes do not disturb the model.
    std::string slave = board.host_path(path);
    slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PtyNode::~PtyNode()
{
    if (slave_ >= 0)
        close(slave_);
}

namespace {

class SilentPty : public Model {
public:
    SilentPty(Board& b, const std::string& path, const Params&) : node_(b, path) {}

private:
    PtyNode node_;
};

} // namespace

BOARDSIM_MODEL("pty", "a serial-like node that takes writes and never sends", SilentPty);

} // namespace sim
