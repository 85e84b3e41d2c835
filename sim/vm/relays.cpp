#include "relays.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "wire.h"

namespace sim {

namespace {

// The host end of the GPS power attribute: the model's FIFO, written
// (phase 1) and read back (phase 2) as the program in the guest did.  The
// read open blocks on purpose: it returns only once the model opens its
// end for writing, after it has taken what phase 1 wrote (a reader that
// came earlier would read those bytes itself).  The model serves its FIFO
// for the whole run.
std::string relay_power(Board& board, const std::string& path, const std::string& text)
{
    std::string fifo = board.host_path(path);
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    write_all(fd, text);
    close(fd);
    fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string back;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        back.append(buf, static_cast<size_t>(n));
    close(fd);
    return back;
}

} // namespace

void write_all(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = ::write(fd, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        off += static_cast<size_t>(w);
    }
}

std::string frame(char type, const std::string& payload)
{
    std::string f(1, type);
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        f += static_cast<char>(n >> (8 * i));
    return f + payload;
}

bool take_frames(std::string& in, Board& board, int ctl, int out, int err, bool* started, int* status)
{
    while (in.size() >= FRAME_HEADER_SIZE) {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<uint32_t>(static_cast<unsigned char>(in[1 + i])) << (8 * i);
        if (in.size() < FRAME_HEADER_SIZE + n)
            return false;
        char type = in[0];
        std::string payload = in.substr(FRAME_HEADER_SIZE, n);
        in.erase(0, FRAME_HEADER_SIZE + n);
        size_t nul = payload.find('\0');
        if (type == FRAME_STDOUT) {
            if (out >= 0)
                write_all(out, payload);
        } else if (type == FRAME_STDERR) {
            if (err >= 0)
                write_all(err, payload);
        } else if (type == FRAME_LINE) {
            if (err >= 0)
                write_all(err, "boardsim: board: " + printable(payload) + "\n");
        } else if (type == FRAME_POWER_WRITE && nul != std::string::npos) {
            std::string back = relay_power(board, payload.substr(0, nul), payload.substr(nul + 1));
            write_all(ctl, frame(FRAME_READ_BACK, back));
        } else if (type == FRAME_ATTR && nul != std::string::npos) {
            board.write(payload.substr(0, nul), payload.substr(nul + 1));
        } else if (type == FRAME_STARTED) {
            *started = true;
        } else if (type == FRAME_EXIT && n == 4) {
            std::memcpy(status, payload.data(), 4);
            return true;
        }
    }
    return false;
}

void pass_bytes(int from, int to)
{
    char buf[4096];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n > 0 && to >= 0) {
        ssize_t w = ::write(to, buf, static_cast<size_t>(n));
        (void)w;
    }
}

} // namespace sim
