// /dev/tty0 (model "vt0"): answers VT_OPENQRY with the first free VT
// (free=N, -1: none); the rest it shares with the VT nodes (vt.cpp).
#include <linux/vt.h>

#include <cerrno>

#include "vt.h"
#include "kernel_side.h"

namespace sim {

VtQueryModel::VtQueryModel(Board& board, const std::string& path, const Params& p)
    : VtNode(board, path, p), free_(static_cast<int>(p.get_int("free", 2)))
{
}

std::string VtQueryModel::name_of(unsigned long request) const
{
    return request == VT_OPENQRY ? "VT_OPENQRY" : "";
}

long VtQueryModel::answer(unsigned long, unsigned long, UMockdevIoctlClient* client, int* err)
{
    if (!give(client, &free_, sizeof free_)) {
        *err = EFAULT;
        return -1;
    }
    return 0;
}

namespace {

// On the real kernel: the kernel's own tty0, as the healthy board's, and
// its VTs, which VT_OPENQRY may name.
void vt0_on_kernel(KernelSide& kernel, const Item& item)
{
    if (!kernel_own_device(kernel, item, "tty0"))
        return;
    for (int n = 1; n <= 12; ++n)
        kernel.kernel_node("/dev/tty" + std::to_string(n), "tty" + std::to_string(n));
}

} // namespace

BOARDSIM_MODEL("vt0", "/dev/tty0: VT_OPENQRY gives free=N (-1: none); fail=, open=denied",
               VtQueryModel, vt0_on_kernel);

} // namespace sim
