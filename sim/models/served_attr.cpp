// The FUSE side of a served attribute: the kernel's requests on /dev/fuse,
// answered one at a time.  The file system has one inode, its root, which
// is a regular file (so it can be mounted over the attribute's file);
// every open is direct I/O, so each write(2) arrives as one request and no
// read is answered from a cache.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "served_attr.h"

namespace sim {

namespace {

// Larger writes reach the driver in pieces of this size, as sysfs takes
// at most a page per write.
constexpr uint32_t max_write = 4096;
// Room for one request: the kernel wants at least FUSE_MIN_READ_BUFFER.
constexpr size_t request_room = std::max<size_t>(FUSE_MIN_READ_BUFFER, max_write + 4096);

fuse_attr file_attr()
{
    fuse_attr a{};
    a.ino = FUSE_ROOT_ID;
    a.size = 4096;   // what sysfs reports for every attribute
    a.mode = S_IFREG | 0644;
    a.nlink = 1;
    a.blksize = 4096;
    return a;
}

} // namespace

ServedAttr::~ServedAttr()
{
    unserve();
}

void ServedAttr::serve(const std::string& host_path)
{
    path_ = host_path;
    int place = open(host_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (place < 0)
        throw std::runtime_error("cannot place the attribute " + host_path + ": " + std::strerror(errno));
    close(place);
    dev_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (dev_ < 0)
        throw std::runtime_error("cannot serve the attribute " + host_path + ": /dev/fuse: " +
                                 std::strerror(errno));
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::string opts = "fd=" + std::to_string(dev_) +
                       ",rootmode=100644,user_id=0,group_id=0,allow_other,default_permissions";
    if (wake_ < 0 || mount("boardsim-attr", host_path.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        int e = errno;
        close(dev_);
        dev_ = -1;
        if (wake_ >= 0)
            close(wake_);
        wake_ = -1;
        throw std::runtime_error("cannot serve the attribute " + host_path + ": mount: " + std::strerror(e));
    }
    thread_ = std::thread([this] { loop(); });
}

void ServedAttr::unserve()
{
    if (dev_ < 0)
        return;
    // Detached first: a program still holding the file gets ENOTCONN once
    // the device closes, and nothing new can open it.
    umount2(path_.c_str(), MNT_DETACH);
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (thread_.joinable())
        thread_.join();
    close(dev_);
    close(wake_);
    dev_ = wake_ = -1;
}

void ServedAttr::loop()
{
    std::vector<char> buf(request_room);
    for (;;) {
        pollfd p[2] = {{dev_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        if (p[0].revents & (POLLERR | POLLHUP))
            return;
        ssize_t n = read(dev_, buf.data(), buf.size());
        if (n < 0) {
            // ENOENT: the request was interrupted before we took it.
            if (errno == EINTR || errno == EAGAIN || errno == ENOENT)
                continue;
            return;   // ENODEV: unmounted
        }
        if (static_cast<size_t>(n) >= sizeof(fuse_in_header))
            answer(buf.data(), static_cast<size_t>(n));
    }
}

void ServedAttr::answer(const char* req, size_t len)
{
    fuse_in_header in;
    std::memcpy(&in, req, sizeof in);
    const char* arg = req + sizeof in;
    size_t arg_len = len - sizeof in;

    int error = 0;
    std::string out;   // the reply's payload
    auto put = [&out](const auto& s) { out.append(reinterpret_cast<const char*>(&s), sizeof s); };

    switch (in.opcode) {
    case FUSE_INIT: {
        fuse_init_in i{};
        std::memcpy(&i, arg, std::min(arg_len, sizeof i));
        fuse_init_out o{};
        o.major = FUSE_KERNEL_VERSION;
        o.minor = FUSE_KERNEL_MINOR_VERSION;
        o.max_readahead = i.max_readahead;
        o.max_background = 1;
        o.congestion_threshold = 1;
        o.max_write = max_write;
        o.time_gran = 1;
        put(o);
        break;
    }
    case FUSE_GETATTR:
    case FUSE_SETATTR: {   // O_TRUNC and the like: sysfs ignores them
        fuse_attr_out o{};
        o.attr = file_attr();
        put(o);
        break;
    }
    case FUSE_OPEN: {
        fuse_open_out o{};
        o.open_flags = FOPEN_DIRECT_IO;
        put(o);
        break;
    }
    case FUSE_READ: {
        fuse_read_in r{};
        std::memcpy(&r, arg, std::min(arg_len, sizeof r));
        std::string text = show();
        if (r.offset < text.size())
            out = text.substr(r.offset, r.size);
        break;
    }
    case FUSE_WRITE: {
        fuse_write_in w{};
        std::memcpy(&w, arg, std::min(arg_len, sizeof w));
        size_t have = arg_len > sizeof w ? arg_len - sizeof w : 0;
        std::string value(arg + sizeof w, std::min<size_t>(w.size, have));
        // The position is not the driver's business: each write is a value.
        error = value.empty() ? 0 : store(value);
        fuse_write_out o{};
        o.size = static_cast<uint32_t>(value.size());
        if (error == 0)
            put(o);
        break;
    }
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_FSYNC:
    case FUSE_DESTROY:
        break;
    case FUSE_STATFS: {
        fuse_statfs_out o{};
        o.st.bsize = o.st.frsize = 4096;
        o.st.namelen = 255;
        put(o);
        break;
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
        return;   // no reply: every request is answered at once anyway
    case FUSE_LOOKUP:
        error = -ENOENT;
        break;
    default:
        error = -ENOSYS;
        break;
    }

    fuse_out_header h{};
    h.unique = in.unique;
    h.error = error;
    if (error != 0)
        out.clear();
    h.len = static_cast<uint32_t>(sizeof h + out.size());
    std::string reply(reinterpret_cast<const char*>(&h), sizeof h);
    reply += out;
    // ENOENT: the request was interrupted meanwhile; nobody waits for it.
    (void)!write(dev_, reply.data(), reply.size());
}

} // namespace sim
