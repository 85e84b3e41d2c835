// The real-kernel board's initramfs: a newc cpio archive, written by hand
// (no compression: the kernel takes it as it is), holding busybox, the
// board build's boardtest and boardrun, the guest agent as /init, the
// kernel modules the agent loads, the scenario's files and the run's plan.
#ifndef BOARDSIM_VM_INITRAMFS_H
#define BOARDSIM_VM_INITRAMFS_H

#include <set>
#include <string>

namespace sim {

struct CommandLine;
struct GuestPlan;

class Cpio {
public:
    void dir(const std::string& path);
    void file(const std::string& path, const std::string& data, unsigned mode = 0644);
    void link(const std::string& path, const std::string& target);
    void chardev(const std::string& path, unsigned major, unsigned minor);
    // The archive, closed by its trailer.
    std::string finish();

private:
    void parents(const std::string& path);
    void add(std::string name, unsigned mode, const std::string& data, unsigned rdev);
    void pad();

    std::string out_;
    std::set<std::string> made_;
    unsigned ino_ = 0;
};

// A host file whole; throws when it cannot be read.
std::string slurp(const std::string& path);

// The whole initramfs of a run: the pieces of the board build bb (its vm/
// directory holds busybox and the modules), the plan's files and its
// lines, the program and its arguments last.
std::string make_initrd(const std::string& bb, GuestPlan& g, const CommandLine& o);

} // namespace sim

#endif
