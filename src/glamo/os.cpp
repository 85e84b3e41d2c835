// Mapping of the Glamo chip: where the frame-buffer driver says its video
// memory lies, and the register window at its fixed physical address, both
// through /dev/mem.
#include "glamo.h"
#include "glamo_ops.h"

volatile unsigned char* glamo_mmio = nullptr;
volatile unsigned char* glamo_fb = nullptr;
int32_t glamo_pitch = 0;

namespace {

glamo_os_files files;

struct os_sys {
    int open(const char* path, int flags) { return ::open(path, flags); }
    int fscreeninfo(int fd, fb_fix_screeninfo* fix) { return ::ioctl(fd, FBIOGET_FSCREENINFO, fix); }
    void* map(size_t length, int fd, off_t offset)
    {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    void unmap(volatile void* p, size_t length) { ::munmap(const_cast<void*>(p), length); }
    void close(int fd) { ::close(fd); }
    [[noreturn]] void fail(const char* message)
    {
        std::puts(message);
        std::exit(1);
    }
};

} // namespace

void glamo_os_init()
{
    os_sys sys;
    glamo_os_init_on(sys, files);
}

void glamo_os_finish()
{
    os_sys sys;
    glamo_os_finish_on(sys, files);
}
