// The Glamo graphics chip behind /dev/mem (model "glamo").
//
//   node /dev/mem glamo [status=idle|never] [vram=0x08800000] [size=0x09000000]
//
// /dev/mem is a sparse regular file of the testbed standing for physical
// memory: the register window at 0x08000000 (0x2400 bytes) and the video
// memory at vram= (8 MiB, where /dev/fb0 says smem_start is).  The default
// size covers both.  The program maps the file itself (umockdev's preload
// redirects the open and does not wrap mmap), so every register and video
// memory store it makes lands in the file, where a test reads it afterwards
// with reg() and vram().
//
// While the program runs, the model maps the register window too and acts as
// an idle command queue: a thread keeps the queue status register 0x1612 at
// 0x0007 (bits 0x0003: queue empty, bit 0x0004: engine idle), whatever else
// happens to it.  With status=never the register stays 0, as on a chip whose
// queue never goes idle.  The model moves no other register: the queue
// registers, write pointer and ring are left exactly as the program wrote
// them.
//
// A /dev/mem that refuses to be mapped is a pty node (model "pty"): a tty has
// no mmap, so the first mapping fails with ENODEV.  A file that is too short
// does not do it: a mapping past its end succeeds, and only the access
// faults (SIGBUS).
#include "glamo_chip.h"
#include "kernel_side.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <umockdev.h>

#include <chrono>
#include <stdexcept>

namespace sim {

GlamoChip::GlamoChip(Board& board, const std::string& path, const Params& p)
{
    require_preload(board, path, "the graphics chip's mapped memory");
    require_under("/dev/", path, "the glamo node");
    std::string status = p.get("status", "idle");
    if (status != "idle" && status != "never")
        throw std::runtime_error("glamo: status must be idle or never, not " + status);
    idle_ = status == "idle";
    status_ = idle_ ? 0x0007 : 0x0000;
    vram_phys_ = static_cast<uint32_t>(p.get_int("vram", 0x08800000));
    long size = p.get_int("size", static_cast<long>(vram_phys_) + 0x800000);

    file_ = add_file_node(board, path, "mem", std::string(1, '\0'), size);
}

GlamoChip::~GlamoChip()
{
    stop();
}

void GlamoChip::start()
{
    stop();
    fd_ = open(file_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("glamo: cannot open " + file_);
    void* m = mmap(nullptr, mmio_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, mmio_phys);
    if (m == MAP_FAILED)
        throw std::runtime_error("glamo: cannot map the register window");
    regs_ = static_cast<volatile uint16_t*>(m);
    regs_[status_reg / 2] = status_;
    stopping_ = false;
    if (idle_)
        thread_ = std::thread([this] { run(); });
}

void GlamoChip::run()
{
    while (!stopping_) {
        if (regs_[status_reg / 2] != status_)
            regs_[status_reg / 2] = status_;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void GlamoChip::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (regs_) {
        munmap(const_cast<uint16_t*>(regs_), mmio_size);
        regs_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

std::string GlamoChip::pread_at(uint64_t at, size_t length) const
{
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("glamo: cannot open " + file_);
    std::string out(length, '\0');
    size_t got = 0;
    while (got < length) {
        ssize_t n = pread(fd, &out[got], length - got, static_cast<off_t>(at + got));
        if (n <= 0)
            break;   // past the end of the file: reads as zero
        got += static_cast<size_t>(n);
    }
    close(fd);
    return out;
}

uint16_t GlamoChip::reg(uint32_t offset) const
{
    std::string b = pread_at(mmio_phys + offset, 2);
    return static_cast<uint16_t>(static_cast<unsigned char>(b[0]) |
                                 static_cast<unsigned char>(b[1]) << 8);
}

std::string GlamoChip::vram(uint32_t offset, size_t length) const
{
    return pread_at(static_cast<uint64_t>(vram_phys_) + offset, length);
}

namespace {

// On the real kernel: the kernel's own /dev/mem, as the healthy board's.
void glamo_on_kernel(KernelSide& kernel, const Item& item)
{
    kernel_own_device(kernel, item, "mem");
}

} // namespace

BOARDSIM_MODEL("glamo",
               "/dev/mem with the Glamo chip's registers and video memory "
               "(status=idle|never vram=A size=N)",
               GlamoChip, glamo_on_kernel);

} // namespace sim
