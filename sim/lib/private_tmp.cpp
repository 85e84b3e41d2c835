// Temporary files that cannot outlive the simulator.
//
// A board lives in two directories under temp_dir(): the simulator's own
// (boardsim.XXXXXX) and umockdev's testbed (umockdev.XXXXXX, which GLib
// places in $TMPDIR too).  Removing them at the end is not enough: a
// SIGKILL leaves them behind.  So the process takes a mount namespace of
// its own and puts them on a tmpfs that belongs to no directory of the
// host: it goes with the last process of the namespace, however that
// process ends.
//
// The tmpfs is mounted on a directory of its own, /run/boardsim (made
// once, and empty on the host), and TMPDIR points there.  Nothing of the
// host's temporary directory is covered, so a build tree, a log directory
// or a report kept under /tmp is written for real.  Where /run is missing,
// an overlay over temp_dir() does the same job: its existing contents stay
// visible below, every file made there goes to the tmpfs above (and is
// lost with it, except in the directories the caller keeps).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"

namespace sim {

namespace {

[[noreturn]] void refuse(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}


// The private tmpfs on its own mount point: true when done.
bool private_run_dir()
{
    const char* dir = "/run/boardsim";
    struct stat st {};
    if (stat("/run", &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return false;
    if (unshare(CLONE_NEWNS) != 0)
        refuse("unshare (boardsim needs root)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        refuse("make mounts private");
    if (mount("boardsim-tmp", dir, "tmpfs", MS_NOSUID, "mode=700") != 0)
        refuse("mount a tmpfs on " + std::string(dir));
    // GLib places umockdev's testbed by $TMPDIR: the same directory.
    setenv("TMPDIR", dir, 1);
    return true;
}

} // namespace

void isolate_temporary_files(const std::vector<std::string>& keep)
{
    if (private_run_dir())
        return;
    std::string tmp = temp_dir();
    struct stat st {};
    if (stat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        refuse("temporary directory " + printable(tmp));
    // GLib places umockdev's testbed by $TMPDIR: the same directory.
    setenv("TMPDIR", tmp.c_str(), 1);
    if (unshare(CLONE_NEWNS) != 0)
        refuse("unshare (boardsim needs root)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        refuse("make mounts private");

    // The host's directories to keep, reachable however their paths are
    // covered (opened in the new namespace: a bind takes its mounts only).
    std::vector<int> kept;
    for (const auto& dir : keep) {
        int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            refuse("directory " + printable(dir));
        kept.push_back(fd);
    }
    // The host's directory, reachable after the tmpfs covers its path.
    int lower = open(tmp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (lower < 0)
        refuse("open " + printable(tmp));
    if (mount("boardsim-tmp", tmp.c_str(), "tmpfs", MS_NOSUID, "mode=700") != 0) {
        close(lower);
        refuse("mount a tmpfs on " + printable(tmp));
    }
    std::string upper = tmp + "/upper", work = tmp + "/work";
    std::string options = "lowerdir=/proc/self/fd/" + std::to_string(lower) + ",upperdir=" + upper +
                          ",workdir=" + work;
    // The overlay's root takes the upper directory's owner and mode.
    bool layered = mkdir(upper.c_str(), 0700) == 0 && chmod(upper.c_str(), st.st_mode & 07777) == 0 &&
                   chown(upper.c_str(), st.st_uid, st.st_gid) == 0 && mkdir(work.c_str(), 0700) == 0 &&
                   mount("boardsim-tmp", tmp.c_str(), "overlay", 0, options.c_str()) == 0;
    close(lower);
    // Without overlays the plain tmpfs still keeps every file private; the
    // directory's earlier contents are then out of sight.
    if (!layered && chmod(tmp.c_str(), st.st_mode & 07777) != 0)
        refuse("chmod " + printable(tmp));
    for (size_t i = 0; i < kept.size(); ++i) {
        std::string from = "/proc/self/fd/" + std::to_string(kept[i]);
        int bound = mount(from.c_str(), keep[i].c_str(), nullptr, MS_BIND, nullptr);
        close(kept[i]);
        if (bound != 0)
            refuse("keep " + printable(keep[i]));
    }
}

} // namespace sim
