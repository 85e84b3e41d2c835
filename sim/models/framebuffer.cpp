// The frame-buffer device /dev/fb0 (model "framebuffer").
//
//   node /dev/fb0 framebuffer smem_start=0x08800000 smem_len=614400
//        line_length=960 xres=480 yres=640 bpp=16 layout=rgb565
//
// Parameters (all optional; the defaults are the board's panel above):
//   smem_start=A      physical address the driver reports (the graphics
//                     chip's video memory on this board)
//   smem_len=N        length of the frame-buffer memory the driver reports
//   line_length=N     bytes from one row to the next
//   xres=N yres=N     visible resolution (virtual resolution: the same)
//   bpp=N             bits per pixel
//   layout=rgb565     red 11/5, green 5/6, blue 0/5 (offset/length)
//   layout=rgb888     red 16/8, green 8/8, blue 0/8 (transp 24/8 at 32 bpp)
//   red=O/L green=O/L blue=O/L   override one colour's bit field
//   size=N            length of the memory file (default smem_len); a file
//                     shorter than smem_len maps, but touching the part
//                     past its end faults (SIGBUS)
//   fill=B            byte the memory starts filled with (default 0)
//   fail=REQ[,REQ]    these ioctls fail: FBIOGET_FSCREENINFO,
//                     FBIOGET_VSCREENINFO
//   errno=NAME        the errno of a failing ioctl (default EINVAL)
//   mmap=fail         the node cannot be mapped (mmap gives ENODEV)
//
// How it is built on umockdev (measured with umockdev 0.17):
// - The node is a regular file of the testbed (an "N:" line with contents),
//   sized to the memory length.  The program's open() is redirected to it
//   and umockdev's preload does not wrap mmap(), so the program's shared
//   mapping maps this very file: every pixel it stores is in the file
//   afterwards (Board::host_path("/dev/fb0"), memory()).
// - A handler attached with umockdev_testbed_attach_ioctl() answers the
//   ioctls of a regular-file node just as of a pty node: the preload
//   connects every open of an attached /dev path to the handler's socket.
// - mmap=fail makes the node a pty instead (an "N:" line without
//   contents), with the same ioctl handler: a tty has no mmap, so the
//   mapping fails with ENODEV as on a driver without one.  (A regular file
//   cannot be made to refuse a mapping: mapping past its end succeeds and
//   only the access faults.)
// - Ioctls other than the two queries fail with ENOTTY.
#include "board.h"
#include "framebuffer.h"
#include "kernel_side.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

fb_bitfield bitfield(const std::string& text)
{
    auto parts = split(text, '/');
    if (parts.size() != 2)
        throw std::runtime_error("framebuffer: bit field must be OFFSET/LENGTH: " + text);
    fb_bitfield f{};
    f.offset = static_cast<__u32>(std::stoul(parts[0], nullptr, 0));
    f.length = static_cast<__u32>(std::stoul(parts[1], nullptr, 0));
    return f;
}

void add_node(Board& b, const std::string& path, bool regular)
{
    if (regular)
        add_file_node(b, path, "graphics", std::string(1, '\0'));
    else
        add_pty_node(b, path, "graphics");
}

} // namespace

FramebufferModel::FramebufferModel(Board& board, const std::string& path, const Params& p)
    : board_(board), path_(path)
{
    require_preload(board, path, "the frame buffer");
    long xres = p.get_int("xres", 480), yres = p.get_int("yres", 640);
    long bpp = p.get_int("bpp", 16);
    long line = p.get_int("line_length", xres * ((bpp + 7) / 8));
    long len = p.get_int("smem_len", line * yres);

    std::strncpy(fix_.id, "boardsim-fb", sizeof fix_.id - 1);
    fix_.smem_start = static_cast<unsigned long>(p.get_int("smem_start", 0x08800000));
    fix_.smem_len = static_cast<__u32>(len);
    fix_.type = FB_TYPE_PACKED_PIXELS;
    fix_.visual = FB_VISUAL_TRUECOLOR;
    fix_.line_length = static_cast<__u32>(line);
    fix_.accel = FB_ACCEL_NONE;

    var_.xres = var_.xres_virtual = static_cast<__u32>(xres);
    var_.yres = var_.yres_virtual = static_cast<__u32>(yres);
    var_.bits_per_pixel = static_cast<__u32>(bpp);
    std::string layout = p.get("layout", "rgb565");
    if (layout == "rgb565") {
        var_.red = {11, 5, 0};
        var_.green = {5, 6, 0};
        var_.blue = {0, 5, 0};
    } else if (layout == "rgb888") {
        var_.red = {16, 8, 0};
        var_.green = {8, 8, 0};
        var_.blue = {0, 8, 0};
        if (bpp == 32)
            var_.transp = {24, 8, 0};
    } else {
        throw std::runtime_error("framebuffer: unknown layout " + layout);
    }
    if (p.has("red"))
        var_.red = bitfield(p.get("red"));
    if (p.has("green"))
        var_.green = bitfield(p.get("green"));
    if (p.has("blue"))
        var_.blue = bitfield(p.get("blue"));
    var_.height = var_.width = static_cast<__u32>(-1);
    var_.vmode = FB_VMODE_NONINTERLACED;

    for (const auto& name : split(p.get("fail"), ',')) {
        if (name == "FBIOGET_FSCREENINFO")
            fail_.insert(FBIOGET_FSCREENINFO);
        else if (name == "FBIOGET_VSCREENINFO")
            fail_.insert(FBIOGET_VSCREENINFO);
        else
            throw std::runtime_error("framebuffer: cannot fail " + name);
    }
    errno_ = errno_by_name(p.get("errno", "EINVAL"));

    std::string mmap = p.get("mmap", "ok");
    if (mmap != "ok" && mmap != "fail")
        throw std::runtime_error("framebuffer: mmap=ok or mmap=fail");
    mappable_ = mmap == "ok";
    add_node(board, path, mappable_);
    if (mappable_) {
        long size = p.get_int("size", len);
        std::string host = board.host_path(path);
        if (truncate(host.c_str(), 0) != 0 || truncate(host.c_str(), size) != 0)
            throw std::runtime_error("cannot size " + host);
        long fill = p.get_int("fill", 0);
        if (fill != 0) {
            std::ofstream f(host, std::ios::binary | std::ios::in | std::ios::out);
            std::string block(static_cast<size_t>(size), static_cast<char>(fill));
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    handler_ = umockdev_ioctl_base_new();
    signal_id_ = g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    attach_handler(board, path, handler_);
}

FramebufferModel::~FramebufferModel()
{
    if (handler_) {
        g_signal_handler_disconnect(handler_, signal_id_);
        g_object_unref(handler_);
    }
}

int FramebufferModel::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    static_cast<FramebufferModel*>(self)->handle(client);
    return TRUE;
}

// Runs in umockdev's worker thread.
void FramebufferModel::handle(UMockdevIoctlClient* client)
{
    unsigned long request = umockdev_ioctl_client_get_request(client);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    const void* answer = nullptr;
    size_t size = 0;
    if (request == FBIOGET_FSCREENINFO) {
        answer = &fix_;
        size = sizeof fix_;
    } else if (request == FBIOGET_VSCREENINFO) {
        answer = &var_;
        size = sizeof var_;
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return;
    }
    if (fail_.count(request)) {
        umockdev_ioctl_client_complete(client, -1, errno_);
        return;
    }
    UMockdevIoctlData* data = fill_ioctl_arg(client, answer, size, size);
    if (!data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(data);
}

std::string FramebufferModel::memory() const
{
    return mappable_ ? board_.read(path_) : std::string();
}

std::vector<unsigned long> FramebufferModel::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

namespace {

// On the real kernel: the kernel's own frame buffer, as the healthy board's.
void framebuffer_on_kernel(KernelSide& kernel, const Item& item)
{
    kernel_own_device(kernel, item, "fb0");
}

} // namespace

BOARDSIM_MODEL("framebuffer",
               "/dev/fb0: a mappable memory file answering FBIOGET_FSCREENINFO/VSCREENINFO "
               "(xres= yres= bpp= line_length= smem_len= layout= fail= mmap=fail)",
               FramebufferModel, framebuffer_on_kernel);

} // namespace sim
