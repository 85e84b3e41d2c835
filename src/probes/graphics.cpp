// GRAPHICS: GRAPHICS_VRAM_MIB of the Glamo chip's video memory, then
// GRAPHICS_CMDQ_FLUSHES packets through its command queue in ring mode.
#include "probes/graphics.h"
#include "registry.h"

int graphics_test()
{
    glamo_chip_bus bus;
    graphics_run(bus);
    return 0;
}
