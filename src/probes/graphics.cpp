// GRAPHICS: one megabyte of the Glamo chip's video memory, then 100 packets
// through its command queue in ring mode.
#include "probes/graphics.h"
#include "registry.h"

int graphics_test()
{
    glamo_chip_bus bus;
    graphics_run(bus);
    return 0;
}
