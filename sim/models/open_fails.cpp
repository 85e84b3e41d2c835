// An attribute that exists and passes an access check but cannot be
// opened: the path is a UNIX socket, whose open fails (ENXIO).  Stands in
// for an attribute whose driver refuses the open.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "model.h"
#include "kernel_side.h"

namespace sim {
namespace {

class OpenFailsAttr : public Model {
public:
    OpenFailsAttr(Board& b, const std::string& path, const Params&)
    {
        std::string host = make_attr_place(b, path, "an open-failing attribute");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (host.size() >= sizeof addr.sun_path)
            throw std::runtime_error("path too long for a socket: " + host);
        std::memcpy(addr.sun_path, host.c_str(), host.size() + 1);
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (s >= 0)
            close(s);   // the socket file stays; nothing listens on it
        if (!ok)
            throw std::runtime_error("cannot make socket for " + path);
    }
};

} // namespace

BOARDSIM_MODEL("open-fails", "an attribute that passes access checks but every open fails (ENXIO)",
               OpenFailsAttr, no_counterpart);

} // namespace sim
