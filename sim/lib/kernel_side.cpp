// What the models' counterparts on the real-kernel board share.
#include "kernel_side.h"

namespace sim {

// True once kernel_node() has been asked to put `name` at the item's path; false goes with a
// refuse() and no node requested.
bool kernel_own_device(KernelSide& kernel, const Item& item, const std::string& name)
{
    if (kernel.as_on_healthy_board(item)) {
        kernel.kernel_node(item.key, name);
        return true;
    }
    kernel.refuse("the kernel's own device cannot be made to behave as '" + item.model + " " +
                  printable(item.params.words()) + "'");
    return false;
}

// Refuses whatever the item's parameters are: as_on_healthy_board() is not consulted, and the
// caller gets no result to test.
void no_counterpart(KernelSide& kernel, const Item& item)
{
    kernel.refuse("the model '" + printable(item.model) + "' has no counterpart on this kernel");
}

} // namespace sim
