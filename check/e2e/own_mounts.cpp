// Each test process takes a mount namespace of its own before any test
// runs, so that what its boards mount (the served attributes' file
// systems) goes with the process however it ends: a test killed for its
// time leaves no dead mount on the machine.  Files are still the host's:
// only the table of mounts is private.
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct OwnMounts {
    OwnMounts()
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
            std::perror("e2e: a mount namespace of its own (the checks need root)");
            std::exit(1);
        }
    }
} own_mounts;

} // namespace
