// A /dev node that is a plain file in the testbed: reads give its contents,
// writes change them.  With size=N the file is extended (sparse) to N bytes.
#include "model.h"
#include "kernel_side.h"

namespace sim {
namespace {

class FileNode : public Model {
public:
    FileNode(Board& b, const std::string& path, const Params& p)
    {
        add_file_node(b, path, p.get("subsystem", "mem"), p.get("text", " "), p.get_int("size", -1));
    }
};

} // namespace

BOARDSIM_MODEL("file", "a node that is a plain file (text=..., size=N for a sparse file)", FileNode, no_counterpart);

} // namespace sim
