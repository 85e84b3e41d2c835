// A sysfs attribute whose text changes from one open to the next, as a
// measuring driver's does (the battery voltage): each open of the program
// gets the next of `texts` (separated by '|', cycled; the sequence starts
// again with every run).
//
// The attribute is a FIFO that the model holds open for reading and
// writing, so the program's opens never block and a read waits for data.
// A thread follows the program's opens and closes through inotify: on each
// open it writes the next text in one write (so one read gets it whole),
// on each close it drops what the program left unread.  Both ends being
// held by the model, neither the order of the program's close and reopen
// nor the thread's timing changes what a read gets.
//
// Limits: a text must not be empty (the read would wait forever; an empty
// attribute is a plain `attr PATH ""`), and a text longer than the
// program's read may leave its rest to a reopen that comes before the
// thread has dropped it.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "model.h"
#include "kernel_side.h"

namespace sim {
namespace {

class SequenceAttr : public Model {
public:
    SequenceAttr(Board& b, const std::string& path, const Params& p)
        : fifo_(make_attr_place(b, path, "a sequence attribute"))
    {
        std::string all = p.get("texts");
        size_t from = 0;
        for (;;) {
            size_t bar = all.find('|', from);
            texts_.push_back(all.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
            if (bar == std::string::npos)
                break;
            from = bar + 1;
        }
        for (const auto& t : texts_)
            if (t.empty())
                throw std::runtime_error("sequence attribute " + path + ": empty text in texts=");
        if (mkfifo(fifo_.c_str(), 0644) != 0)
            throw std::runtime_error("cannot make FIFO for " + path);
    }

    ~SequenceAttr() override { stop(); }

    void start() override
    {
        stop();
        quit_ = false;
        // Our own open comes before the watch, so it is no event.
        pipe_ = open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        notify_ = inotify_init1(IN_CLOEXEC);
        if (pipe_ < 0 || notify_ < 0 ||
            inotify_add_watch(notify_, fifo_.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0)
            throw std::runtime_error("cannot serve " + fifo_);
        thread_ = std::thread([this] { serve(); });
    }

    void stop() override
    {
        if (thread_.joinable()) {
            quit_ = true;
            // An open and close wakes the thread from its wait for events.
            int fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
            thread_.join();
        }
        for (int* fd : {&pipe_, &notify_}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }

private:
    void serve()
    {
        size_t next = 0;
        alignas(inotify_event) char buf[4096];
        while (!quit_) {
            ssize_t n = read(notify_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || quit_)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_OPEN) {
                    const std::string& t = texts_[next];
                    next = (next + 1) % texts_.size();
                    (void)!write(pipe_, t.data(), t.size());
                }
                if (ev->mask & IN_CLOSE_NOWRITE) {
                    char rest[512];
                    while (read(pipe_, rest, sizeof rest) > 0) {
                    }
                }
            }
        }
    }

    std::string fifo_;
    std::vector<std::string> texts_;
    std::thread thread_;
    int pipe_ = -1;
    int notify_ = -1;
    std::atomic<bool> quit_{false};
};

} // namespace

BOARDSIM_MODEL("sequence", "an attribute giving the next of its texts=a|b|... to each open (cycled)",
               SequenceAttr, no_counterpart);

} // namespace sim
