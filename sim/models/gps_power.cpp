// The GPS power attribute as a two-phase device.
//
// A sysfs attribute answers a read with the driver's state, not with what
// was written, which a plain testbed file cannot do.  So the attribute is a
// FIFO served by a thread:
//   1. the thread opens it for reading; the program's fopen("w") (O_WRONLY
//      | O_CREAT | O_TRUNC: O_CREAT and O_TRUNC do nothing to an existing
//      FIFO) blocks until then, and its fclose gives the thread the end of
//      data: what was written is recorded;
//   2. the thread opens it for writing; the program's fopen("r") meets it,
//      the thread writes the scenario's read-back text and closes, and the
//      program's fread sees the text and then the end of data.
// Each phase waits in a blocking open; stop() wakes whichever is waiting by
// opening the other end itself without blocking.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "gps_power.h"
#include "kernel_side.h"

namespace sim {

GpsPower::GpsPower(Board& board, const std::string& path, const Params& params)
    : fifo_(make_attr_place(board, path, "the GPS power attribute")),
      text_(params.get("text", "")),
      readable_(params.get("readback", "yes") != "none")
{
}

GpsPower::~GpsPower()
{
    stop();
}

void GpsPower::start()
{
    stop();
    unlink(fifo_.c_str());
    if (mkfifo(fifo_.c_str(), 0666) != 0)
        throw std::runtime_error("cannot make FIFO " + fifo_ + ": " + std::strerror(errno));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.clear();
    }
    quit_ = false;
    done_ = false;
    thread_ = std::thread([this] { serve(); });
}

void GpsPower::stop()
{
    if (!thread_.joinable())
        return;
    quit_ = true;
    while (!done_) {
        // Wake a reader open (phase 1) or a writer open (phase 2).
        int w = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        int r = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0)
            close(w);
        if (r >= 0)
            close(r);
        usleep(2000);
    }
    thread_.join();
}

std::vector<std::string> GpsPower::writes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

// readback=none: the attribute takes the write and is gone before the
// program can open it for reading.  Unlinking after the program's close
// would race with its read open (which would then wait for a writer for
// good), so the program is held in its write instead: the pipe is filled
// beforehand, the program's open is seen through inotify, the path is
// unlinked, and only then is the pipe drained, which lets the write end.
void GpsPower::serve_unreadable()
{
    int rfd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int wfd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    size_t filled = 0;
    if (rfd >= 0 && wfd >= 0 && ino >= 0 && inotify_add_watch(ino, fifo_.c_str(), IN_OPEN) >= 0) {
        fcntl(wfd, F_SETPIPE_SZ, 4096);
        char filler[512] = {};
        ssize_t w;
        while ((w = write(wfd, filler, sizeof filler)) > 0)
            filled += static_cast<size_t>(w);
        bool opened = false;
        while (!quit_ && !opened) {
            pollfd p = {ino, POLLIN, 0};
            opened = poll(&p, 1, 20) == 1;
        }
        if (opened) {
            unlink(fifo_.c_str());
            close(wfd);
            wfd = -1;
            fcntl(rfd, F_SETFL, fcntl(rfd, F_GETFL) & ~O_NONBLOCK);
            std::string got;
            char buf[512];
            ssize_t n;
            while ((n = read(rfd, buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(n));
            got.erase(0, filled);
            record(got);
        }
    }
    for (int fd : {rfd, wfd, ino})
        if (fd >= 0)
            close(fd);
    done_ = true;
}

void GpsPower::record(const std::string& got)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back(got);
        hook = hook_;
    }
    if (hook)
        hook(got);
}

void GpsPower::serve()
{
    if (!readable_) {
        serve_unreadable();
        return;
    }
    while (!quit_) {
        int fd = open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || quit_) {
            if (fd >= 0)
                close(fd);
            break;
        }
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        close(fd);
        record(got);

        fd = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        if (!quit_) {
            size_t off = 0;
            while (off < text_.size()) {
                ssize_t w = write(fd, text_.data() + off, text_.size() - off);
                if (w <= 0)
                    break;
                off += static_cast<size_t>(w);
            }
        }
        close(fd);
    }
    done_ = true;
}

namespace {

// On the real kernel: an attribute whose writes and read-backs are this
// model's on the host.
void gps_power_on_kernel(KernelSide& kernel, const Item& item)
{
    if (item.params.get("readback", "yes") == "none")
        kernel.refuse("a power attribute that vanishes once written");
    else
        kernel.host_attribute(item.key);
}

} // namespace

BOARDSIM_MODEL("gps-power",
               "GPS power attribute: records writes, reads back text=... (readback=none: "
               "gone after the write)",
               GpsPower, gps_power_on_kernel);

} // namespace sim
