// Virtual terminals of the board's console: the VT node both models share
// and the model "vt" (the "vt0" model of /dev/tty0 is in vt0.cpp).
//
//   node /dev/tty0 vt0 free=2
//   node /dev/tty2 vt active=1
//
// "vt0" (/dev/tty0) answers VT_OPENQRY with the first free VT:
//   free=N            the VT number it gives (-1: no VT is free)
// "vt" (/dev/ttyN) answers VT_GETSTATE (v_active, and v_state with the bits
// of VT 1 and the active VT), VT_ACTIVATE, VT_WAITACTIVE and KDSETMODE;
// it keeps the VT shown (active()) and this VT's console mode (mode()):
//   active=N          the VT shown before the program switches (default 1)
// Both:
//   fail=REQ[,REQ]    these ioctls fail; REQ:VALUE fails only the call with
//                     that value (fail=VT_ACTIVATE:1 lets the switch to the
//                     new VT work and the switch back fail)
//   errno=NAME        errno of a failing ioctl (default EINVAL)
//   open=denied       opening the node fails with EPERM (see below)
// Every ioctl is recorded, in order, with its value (calls(); see vt.h).
// Requests a node does not know fail with ENOTTY.
//
// How it is built on umockdev (measured with umockdev 0.17):
// - The node is a regular file of the testbed with a handler attached by
//   umockdev_testbed_attach_ioctl(); every open of the node is connected to
//   the handler, which answers all its ioctls.  The program never reads or
//   writes the VT, so a regular file serves as well as a pty and has no
//   controlling-terminal side effects.
// - VT_WAITACTIVE on a real console blocks until the switch has happened;
//   here a switch happens at once, so it returns at once.
// - A VT that may not be opened: the program runs as root, so file modes do
//   not stop it and EACCES cannot be reproduced (root is refused a device
//   node with EACCES only on a nodev mount, which the testbed directory is
//   not).  open=denied marks the file immutable (FS_IOC_SETFLAGS), so every
//   open for writing fails with EPERM, "Operation not permitted", even for
//   root; this needs a file system that keeps the flag (ext4, xfs, tmpfs
//   from Linux 6.0) and the model throws where it cannot be set.  A missing
//   node (no "node" line) gives ENOENT.
#include "vt.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "board.h"
#include "snapshots.h"
#include "kernel_side.h"

namespace sim {
namespace {

bool set_immutable(const std::string& path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

} // namespace

VtNode::VtNode(Board& board, const std::string& path, const Params& p)
{
    require_preload(board, path, "the virtual terminal");
    add_file_node(board, path, "tty", std::string(1, '\0'));
    for (const auto& w : split(p.get("fail"), ','))
        fail_.insert(w);
    errno_ = errno_by_name(p.get("errno", "EINVAL"));

    handler_ = umockdev_ioctl_base_new();
    signal_id_ = g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    attach_handler(board, path, handler_);

    std::string open_mode = p.get("open", "ok");
    if (open_mode == "denied") {
        host_ = board.host_path(path);
        if (!set_immutable(host_, true))
            throw std::runtime_error("cannot make " + host_ + " immutable (" +
                                     std::strerror(errno) +
                                     "): open=denied needs a file system with FS_IOC_SETFLAGS");
        immutable_ = true;
    } else if (open_mode != "ok") {
        throw std::runtime_error("vt: open=ok or open=denied");
    }
}

VtNode::~VtNode()
{
    // The testbed is removed after the models; an immutable file would stay.
    if (immutable_)
        set_immutable(host_, false);
    if (handler_) {
        g_signal_handler_disconnect(handler_, signal_id_);
        g_object_unref(handler_);
    }
}

std::vector<VtCall> VtNode::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

bool VtNode::told_to_fail(const std::string& name, unsigned long value) const
{
    return fail_.count(name) || fail_.count(name + ":" + std::to_string(value));
}

bool VtNode::give(UMockdevIoctlClient* client, const void* what, size_t size)
{
    UMockdevIoctlData* data = fill_ioctl_arg(client, what, size, size);
    if (!data)
        return false;
    // The copy goes back to the program when the call completes; the block
    // is released after that (handle()).
    resolved_.push_back(data);
    return true;
}

int VtNode::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    static_cast<VtNode*>(self)->handle(client);
    return TRUE;
}

// Runs in umockdev's worker thread.
void VtNode::handle(UMockdevIoctlClient* client)
{
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long value = 0;
    if (arg && arg->data_len >= static_cast<int>(sizeof value))
        std::memcpy(&value, arg->data, sizeof value);

    std::string name = name_of(request);
    long result = -1;
    int err = ENOTTY;
    if (!name.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (told_to_fail(name, value)) {
            err = errno_;
        } else {
            err = 0;
            result = answer(request, value, client, &err);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string call = name.empty() ? "ioctl " + std::to_string(request) : name;
        if (request == VT_ACTIVATE || request == VT_WAITACTIVE || request == KDSETMODE)
            call += " " + std::to_string(static_cast<long>(value));
        if (result < 0)
            call += " -> error";
        calls_.push_back(call);
    }
    umockdev_ioctl_client_complete(client, result, result < 0 ? err : 0);
    for (UMockdevIoctlData* d : resolved_)
        g_object_unref(d);
    resolved_.clear();
}

VtModel::VtModel(Board& board, const std::string& path, const Params& p)
    : VtNode(board, path, p), active_(static_cast<int>(p.get_int("active", 1))), mode_(KD_TEXT)
{
}

int VtModel::active() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

int VtModel::mode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

std::string VtModel::name_of(unsigned long request) const
{
    switch (request) {
    case VT_GETSTATE:
        return "VT_GETSTATE";
    case VT_ACTIVATE:
        return "VT_ACTIVATE";
    case VT_WAITACTIVE:
        return "VT_WAITACTIVE";
    case KDSETMODE:
        return "KDSETMODE";
    default:
        return "";
    }
}

long VtModel::answer(unsigned long request, unsigned long value, UMockdevIoctlClient* client,
                     int* err)
{
    switch (request) {
    case VT_GETSTATE: {
        vt_stat st{};
        st.v_active = static_cast<unsigned short>(active_);
        st.v_state = static_cast<unsigned short>((1u << 1) | (1u << (active_ & 15)));
        if (!give(client, &st, sizeof st)) {
            *err = EFAULT;
            return -1;
        }
        return 0;
    }
    case VT_ACTIVATE:
        if (value == 0 || value > MAX_NR_CONSOLES) {
            *err = ENXIO;
            return -1;
        }
        active_ = static_cast<int>(value);
        display_changed();   // the picture shown until now is finished
        return 0;
    case VT_WAITACTIVE:
        return 0;
    case KDSETMODE:
        if (value != KD_TEXT && value != KD_GRAPHICS) {
            *err = EINVAL;
            return -1;
        }
        mode_ = static_cast<int>(value);
        display_changed();
        return 0;
    default:
        *err = ENOTTY;
        return -1;
    }
}

namespace {

// On the real kernel: one of the kernel's VTs, as the healthy board's
// (also on a board without tty0).
void vt_on_kernel(KernelSide& kernel, const Item& item)
{
    kernel_own_device(kernel, item, item.key.substr(item.key.rfind('/') + 1));
}

} // namespace

BOARDSIM_MODEL("vt",
               "/dev/ttyN: VT_GETSTATE (active=N), VT_ACTIVATE, VT_WAITACTIVE, KDSETMODE, "
               "recorded; fail=REQ[:VALUE], open=denied",
               VtModel, vt_on_kernel);

} // namespace sim
