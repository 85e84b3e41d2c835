// Input event device node; see evdev.h.
//
// Learned by experiment with umockdev 0.17 and libts 1.22:
// - With a UMockdevIoctlBase attached to a node, umockdev's preload hands
//   both ioctl() and read() of the program's descriptor to the handler's
//   signals ("handle-ioctl", "handle-read"); the pty behind the node sees
//   nothing.  A read may be completed later (from any thread), which is how
//   a read blocks until the model queues events.
// - For a read, the client's "arg" is the program's buffer, already
//   fetched: data_len is the count asked for; what we write into it is
//   copied back on completion.  For an ioctl, "arg" holds the argument
//   itself (pointer-sized); a pointer argument is fetched with
//   umockdev_ioctl_data_resolve(), whose result we own.
// - libts 1.22's input stage asks, on its first read, for EVIOCGVERSION,
//   EVIOCGID, EVIOCGBIT for the event types (twice), for EV_KEY (it wants
//   BTN_TOUCH or BTN_LEFT) and for EV_ABS (ABS_X and ABS_Y), then
//   EVIOCGRAB(1).  It checks again on every read after a rejection, and
//   says why on standard error each time.  The other requests answered here
//   (EVIOCGNAME, EVIOCGABS, EVIOCGPROP, ...) are for other readers;
//   unknown_requests() shows anything no branch knows.
// - libts finds its modules under umockdev (dlopen of its ts0 directory):
//   the preload only redirects /sys and the testbed's /dev nodes.
#include "board.h"
#include "evdev.h"
#include "kernel_side.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace sim {

EvdevNode::EvdevNode(Board& board, const std::string& path, const std::string& name)
    : board_(board), path_(path), name_(name)
{
    if (board.plain()) {
        require_under("/dev/", path, "an event device");
        fifo_ = board.host_path(path);
        board.write(path, "");   // makes the directories
        if (unlink(fifo_.c_str()) != 0 || mkfifo(fifo_.c_str(), 0666) != 0)
            throw std::runtime_error("cannot make FIFO " + fifo_ + ": " + std::strerror(errno));
        return;
    }
    add_pty_node(board, path, "input");
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    g_signal_connect(handler_, "handle-read", G_CALLBACK(on_read), this);
    try {
        attach_handler(board, path, handler_);
    } catch (...) {
        g_object_unref(handler_);
        throw;
    }
    set_event_type(EV_SYN);
}

EvdevNode::~EvdevNode()
{
    stop();
    if (!handler_)
        return;
    umockdev_testbed_detach_ioctl(board_.testbed(), path_.c_str(), nullptr);
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
}

void EvdevNode::set_event_type(unsigned type)
{
    set_code(0, type);
}

void EvdevNode::set_code(unsigned type, unsigned code)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto& bits = bits_[type];
    if (bits.size() <= code / 8)
        bits.resize(code / 8 + 1);
    bits[code / 8] = static_cast<uint8_t>(bits[code / 8] | (1u << (code % 8)));
}

void EvdevNode::set_abs(unsigned code, const input_absinfo& info)
{
    set_event_type(EV_ABS);
    set_code(EV_ABS, code);
    std::lock_guard<std::mutex> lock(mu_);
    abs_[code] = info;
}

void EvdevNode::set_prop(unsigned prop)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (props_.size() <= prop / 8)
        props_.resize(prop / 8 + 1);
    props_[prop / 8] = static_cast<uint8_t>(props_[prop / 8] | (1u << (prop % 8)));
}

void EvdevNode::set_grab_busy(bool busy)
{
    std::lock_guard<std::mutex> lock(mu_);
    grab_busy_ = busy;
}

input_event EvdevNode::make_event(unsigned type, unsigned code, int value, long sec, long usec)
{
    input_event ev{};
    ev.input_event_sec = sec;
    ev.input_event_usec = usec;
    ev.type = static_cast<decltype(ev.type)>(type);
    ev.code = static_cast<decltype(ev.code)>(code);
    ev.value = value;
    return ev;
}

void EvdevNode::queue_events(const std::vector<input_event>& events)
{
    std::string data(reinterpret_cast<const char*>(events.data()), events.size() * sizeof(input_event));
    push(Chunk{Chunk::events, data, 0});
}

void EvdevNode::queue_bytes(const std::string& bytes)
{
    push(Chunk{Chunk::bytes, bytes, 0});
}

void EvdevNode::queue_end()
{
    push(Chunk{Chunk::end, "", 0});
}

void EvdevNode::queue_error(int errnum)
{
    push(Chunk{Chunk::error, "", errnum});
}

void EvdevNode::queue_later(int delay_ms, const std::vector<input_event>& events)
{
    std::lock_guard<std::mutex> lock(mu_);
    later_events_ = events;
    later_delay_ms_ = delay_ms;
}

void EvdevNode::start_later_locked()
{
    if (later_delay_ms_ < 0)
        return;
    int delay_ms = later_delay_ms_;
    std::vector<input_event> events;
    events.swap(later_events_);
    later_delay_ms_ = -1;
    later_.emplace_back([this, delay_ms, events] {
        {
            std::unique_lock<std::mutex> l(mu_);
            if (stop_cv_.wait_for(l, std::chrono::milliseconds(delay_ms), [this] { return stopping_; }))
                return;
        }
        queue_events(events);
    });
}

void EvdevNode::push(Chunk chunk)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (chunk.kind == Chunk::events && !queue_.empty() && queue_.back().kind == Chunk::events)
        queue_.back().data += chunk.data;
    else
        queue_.push_back(std::move(chunk));
    serve_locked();
    if (!fifo_.empty())
        stop_cv_.notify_all();
}

void EvdevNode::serve_locked()
{
    while (!waiting_.empty() && !queue_.empty()) {
        UMockdevIoctlClient* client = waiting_.front();
        waiting_.pop_front();
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        size_t want = arg->data_len > 0 ? static_cast<size_t>(arg->data_len) : 0;
        Chunk& c = queue_.front();
        long result = 0;
        int errnum = 0;
        switch (c.kind) {
        case Chunk::events:
        case Chunk::bytes: {
            size_t n;
            if (c.kind == Chunk::events) {
                // Like evdev: whole records only, and a buffer too small
                // for one record is an error.
                n = std::min(want / sizeof(input_event) * sizeof(input_event), c.data.size());
                if (n == 0) {
                    result = -1;
                    errnum = EINVAL;
                    break;
                }
            } else {
                n = std::min(want, c.data.size());
            }
            std::memcpy(arg->data, c.data.data(), n);
            c.data.erase(0, n);
            if (c.data.empty())
                queue_.pop_front();
            bytes_read_ += n;
            result = static_cast<long>(n);
            break;
        }
        case Chunk::end:
            result = 0;   // stays: every later read ends too
            break;
        case Chunk::error:
            result = -1;
            errnum = c.errnum;
            break;
        }
        umockdev_ioctl_client_complete(client, result, errnum);
        g_object_unref(client);
    }
}

int EvdevNode::on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    auto* me = static_cast<EvdevNode*>(self);
    std::lock_guard<std::mutex> lock(me->mu_);
    me->waiting_.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    me->start_later_locked();
    me->serve_locked();
    return TRUE;
}

int EvdevNode::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    return static_cast<EvdevNode*>(self)->answer_ioctl(client) ? TRUE : FALSE;
}

bool EvdevNode::answer_ioctl(UMockdevIoctlClient* client)
{
    unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned nr = _IOC_NR(req);
    size_t size = _IOC_SIZE(req);

    std::lock_guard<std::mutex> lock(mu_);

    // Copies `n` bytes of `src` into the program's buffer of `size` bytes
    // (zero-filled beyond) and completes with `result`.
    auto reply = [&](const void* src, size_t n, long result) {
        UMockdevIoctlData* buf = fill_ioctl_arg(client, src, n, size);
        if (!buf) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        umockdev_ioctl_client_complete(client, result, 0);
        g_object_unref(buf);
        return true;
    };
    auto fail = [&](int errnum) {
        umockdev_ioctl_client_complete(client, -1, errnum);
        return true;
    };
    auto bitmap = [&](const std::vector<uint8_t>& bits) {
        return reply(bits.data(), bits.size(), static_cast<long>(std::min(bits.size(), size)));
    };

    if (_IOC_TYPE(req) != 'E') {
        unknown_.push_back(req);
        return fail(ENOTTY);
    }
    if (req == EVIOCGVERSION) {
        int version = EV_VERSION;
        return reply(&version, sizeof version, 0);
    }
    if (req == EVIOCGID) {
        input_id id{};
        id.bustype = BUS_HOST;
        id.vendor = 0x1;
        id.product = 0x1;
        return reply(&id, sizeof id, 0);
    }
    if (req == EVIOCGRAB) {
        unsigned long value = 0;
        std::memcpy(&value, arg->data, std::min(sizeof value, static_cast<size_t>(arg->data_len)));
        ++grab_calls_;
        if (value) {
            if (grabbed_ || grab_busy_)
                return fail(EBUSY);
            grabbed_ = true;
        } else {
            if (!grabbed_)
                return fail(EINVAL);
            grabbed_ = false;
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    if (_IOC_DIR(req) == _IOC_READ) {
        if (nr == _IOC_NR(EVIOCGNAME(0))) {
            std::string name = name_;
            return reply(name.c_str(), name.size() + 1, static_cast<long>(std::min(name.size() + 1, size)));
        }
        if (nr == _IOC_NR(EVIOCGPHYS(0)) || nr == _IOC_NR(EVIOCGUNIQ(0)))
            return fail(ENOENT);
        if (nr == _IOC_NR(EVIOCGPROP(0)))
            return bitmap(props_);
        if (nr == _IOC_NR(EVIOCGKEY(0)) || nr == _IOC_NR(EVIOCGLED(0)) ||
            nr == _IOC_NR(EVIOCGSND(0)) || nr == _IOC_NR(EVIOCGSW(0)))
            return bitmap({});   // nothing held down
        if (nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr < _IOC_NR(EVIOCGBIT(0, 0)) + EV_MAX + 1) {
            unsigned type = nr - _IOC_NR(EVIOCGBIT(0, 0));
            auto it = bits_.find(type);
            return bitmap(it == bits_.end() ? std::vector<uint8_t>{} : it->second);
        }
        if (nr >= _IOC_NR(EVIOCGABS(0)) && nr < _IOC_NR(EVIOCGABS(0)) + ABS_MAX + 1 &&
            size == sizeof(input_absinfo)) {
            if (abs_.empty())
                return fail(EINVAL);   // evdev: the device has no axes
            auto it = abs_.find(nr - _IOC_NR(EVIOCGABS(0)));
            input_absinfo info = it == abs_.end() ? input_absinfo{} : it->second;
            return reply(&info, sizeof info, 0);
        }
    }
    unknown_.push_back(req);
    return fail(EINVAL);
}

std::vector<unsigned long> EvdevNode::unknown_requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return unknown_;
}

bool EvdevNode::grabbed() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return grabbed_;
}

int EvdevNode::grab_calls() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return grab_calls_;
}

size_t EvdevNode::bytes_read() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_read_;
}

void EvdevNode::reset()
{
    if (!fifo_.empty()) {
        stop();
        std::lock_guard<std::mutex> lock(mu_);
        later_.emplace_back([this] { plain_writer(); });
    }
    std::lock_guard<std::mutex> lock(mu_);
    queue_.clear();
    later_events_.clear();
    later_delay_ms_ = -1;
    unknown_.clear();
    grabbed_ = false;
    grab_calls_ = 0;
    bytes_read_ = 0;
}

// The kernel of a program with a 32-bit `long` hands out 16-byte records:
// seconds and microseconds as 32-bit words, then type, code and value.
std::string EvdevNode::board_records(const std::string& host) const
{
    if (board_.program().word_bits == static_cast<int>(8 * sizeof(long)))
        return host;
    std::string out;
    for (size_t at = 0; at + sizeof(input_event) <= host.size(); at += sizeof(input_event)) {
        input_event ev;
        std::memcpy(&ev, host.data() + at, sizeof ev);
        uint32_t words[2] = {static_cast<uint32_t>(ev.input_event_sec), static_cast<uint32_t>(ev.input_event_usec)};
        out.append(reinterpret_cast<const char*>(words), sizeof words);
        out.append(reinterpret_cast<const char*>(&ev.type), sizeof ev.type);
        out.append(reinterpret_cast<const char*>(&ev.code), sizeof ev.code);
        out.append(reinterpret_cast<const char*>(&ev.value), sizeof ev.value);
    }
    return out;
}

void EvdevNode::plain_writer()
{
    int fd = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);   // waits for the program's open
    if (fd < 0)
        return;
    std::unique_lock<std::mutex> l(mu_);
    if (later_delay_ms_ >= 0 && !stopping_) {
        int delay_ms = later_delay_ms_;
        std::vector<input_event> events;
        events.swap(later_events_);
        later_delay_ms_ = -1;
        if (!stop_cv_.wait_for(l, std::chrono::milliseconds(delay_ms), [this] { return stopping_; }))
            queue_.push_back(Chunk{Chunk::events,
                                   std::string(reinterpret_cast<const char*>(events.data()),
                                               events.size() * sizeof(input_event)),
                                   0});
    }
    for (;;) {
        stop_cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            break;
        Chunk c = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        std::string out = c.kind == Chunk::events ? board_records(c.data) : c.data;
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        l.lock();
        bytes_read_ += done;
        if (c.kind == Chunk::end || done < out.size())
            break;
    }
    // What the program left in the FIFO when it ended, it never read.
    int unread = 0;
    if (stopping_ && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 &&
        static_cast<size_t>(unread) <= bytes_read_)
        bytes_read_ -= static_cast<size_t>(unread);
    l.unlock();
    close(fd);
}

void EvdevNode::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        threads.swap(later_);
    }
    stop_cv_.notify_all();
    // A writer still waiting for the program's open meets one of ours.
    int wake = fifo_.empty() || threads.empty() ? -1 : open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    for (auto& t : threads)
        t.join();
    if (wake >= 0)
        close(wake);
    std::lock_guard<std::mutex> lock(mu_);
    // The program is gone; reads it left waiting have no one to answer.
    for (auto* c : waiting_)
        g_object_unref(c);
    waiting_.clear();
    stopping_ = false;
}

void evdev_on_kernel(KernelSide& kernel, const Item& item, const EvdevOnKernel& device)
{
    if (item.params.has("short") || item.params.has("error")) {
        kernel.refuse("a key device whose reads fail or come short (no evdev does that)");
        return;
    }
    if (item.params.has("grab")) {
        kernel.refuse("a touch panel grabbed by another reader");
        return;
    }
    KernelInput d;
    d.path = item.key;
    d.name = item.params.get("name", device.default_name);
    d.touch = d.paced = device.touch;
    d.events = device.events(item.params);
    d.wait_ms = device.wait_ms;
    kernel.input_device(d);
}

} // namespace sim
