// An attribute whose reads fail: the path is a directory, so a read-only
// open succeeds and every read fails (EISDIR); a read-write open fails.
// Stands in for a driver that reports an error on read.
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "model.h"
#include "kernel_side.h"

namespace sim {
namespace {

class ReadFailsAttr : public Model {
public:
    ReadFailsAttr(Board& b, const std::string& path, const Params&)
    {
        std::string host = make_attr_place(b, path, "a read-failing attribute");
        if (mkdir(host.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make directory for " + path);
    }
};

} // namespace

BOARDSIM_MODEL("read-fails", "an attribute that opens read-only but every read fails (EISDIR)", ReadFailsAttr, no_counterpart);

} // namespace sim
