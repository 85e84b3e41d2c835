// A sysfs attribute whose text changes from one open to the next, as a
// measuring driver's does (the battery voltage): each open of the program
// gets the next of `texts` (separated by '|', cycled; the sequence starts
// again with every run).
//
// The attribute is a FIFO with a writer thread: the program's open blocks
// until the writer opens its end, the writer writes the whole text in one
// write (so one read gets it, up to the reader's size) and keeps its end
// open until the reader has closed (POLLERR on the write end), so the next
// open always gets a fresh pipe and the next text.  An empty text would
// leave the reader waiting, so the texts must not be empty (use a plain
// `attr ... ""` for an empty attribute).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "boardsim.h"

namespace sim {
namespace {

class SequenceAttr : public Model {
public:
    SequenceAttr(Board& b, const std::string& path, const Params& p) : fifo_(b.host_path(path))
    {
        if (path.rfind("/sys/", 0) != 0)
            throw std::runtime_error("sequence attribute must be under /sys/: " + path);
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
        b.write(path, "");   // makes the directories
        if (unlink(fifo_.c_str()) != 0 || mkfifo(fifo_.c_str(), 0644) != 0)
            throw std::runtime_error("cannot make FIFO for " + path);
    }

    ~SequenceAttr() override { stop(); }

    void start() override
    {
        stop();
        quit_ = false;
        served_ = 0;
        writer_ = std::thread([this] { serve(); });
    }

    void stop() override
    {
        if (!writer_.joinable())
            return;
        quit_ = true;
        // Lets a writer blocked in open() through; it sees quit_ and ends.
        int fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_.join();
        if (fd >= 0)
            close(fd);
    }

    // Opens served during the last run.
    int served() const { return served_; }

private:
    void serve()
    {
        for (size_t i = 0;; i = (i + 1) % texts_.size()) {
            int fd = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (quit_) {
                close(fd);
                return;
            }
            ++served_;
            (void)!write(fd, texts_[i].data(), texts_[i].size());
            pollfd pfd{fd, 0, 0};   // POLLERR comes when the reader has gone
            while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
            }
            close(fd);
        }
    }

    std::string fifo_;
    std::vector<std::string> texts_;
    std::thread writer_;
    std::atomic<bool> quit_{false};
    std::atomic<int> served_{0};
};

} // namespace

BOARDSIM_MODEL("sequence", "an attribute giving the next of its texts=a|b|... to each open (cycled)",
               SequenceAttr);

} // namespace sim
