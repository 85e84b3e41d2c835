// A /dev node that is a plain file in the testbed: reads give its contents,
// writes change them.  With size=N the file is extended (sparse) to N bytes.
#include <fcntl.h>
#include <unistd.h>
#include <umockdev.h>

#include <stdexcept>

#include "boardsim.h"

namespace sim {
namespace {

class FileNode : public Model {
public:
    FileNode(Board& b, const std::string& path, const Params& p)
    {
        if (path.rfind("/dev/", 0) != 0)
            throw std::runtime_error("file node must be under /dev/: " + path);
        std::string name = path.substr(5);
        // umockdev makes a regular file for a node given contents; the
        // contents line is hex.
        std::string text = p.get("text", " ");
        std::string hex;
        static const char* digits = "0123456789abcdef";
        for (unsigned char c : text) {
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        std::string desc = "P: /devices/boardsim/" + name + "\nN: " + name + "=" + hex +
                           "\nE: SUBSYSTEM=" + p.get("subsystem", "mem") + "\n";
        add_to_testbed(b, path, desc);
        long size = p.get_int("size", -1);
        if (size >= 0 && truncate(b.host_path(path).c_str(), size) != 0)
            throw std::runtime_error("cannot size " + path);
    }
};

} // namespace

BOARDSIM_MODEL("file", "a node that is a plain file (text=..., size=N for a sparse file)", FileNode);

} // namespace sim
