// An attribute whose reads fail: the path is a directory, so a read-only
// open succeeds and every read fails (EISDIR); a read-write open fails.
// Stands in for a driver that reports an error on read.
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "boardsim.h"

namespace sim {
namespace {

class DirAttr : public Model {
public:
    DirAttr(Board& b, const std::string& path, const Params&)
    {
        if (path.rfind("/sys/", 0) != 0)
            throw std::runtime_error("read-failing attribute must be under /sys/: " + path);
        b.write(path, "");   // makes the directories
        std::string host = b.host_path(path);
        if (unlink(host.c_str()) != 0 || mkdir(host.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make directory for " + path);
    }
};

} // namespace

BOARDSIM_MODEL("read-fails", "an attribute that opens read-only but every read fails (EISDIR)", DirAttr);

} // namespace sim
