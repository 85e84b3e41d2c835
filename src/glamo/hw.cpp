// Engine control of the Glamo chip and the register dump.
#include "glamo.h"
#include "glamo_ops.h"

// Each entry point builds a glamo_chip_bus of its own and passes it, with its arguments unchanged,
// to the matching _on function.
uint32_t glamo_engine_state[4];

void glamo_hw_engine_enable(unsigned engine)
{
    glamo_chip_bus bus;
    glamo_hw_engine_enable_on(bus, engine);
}

void glamo_hw_engine_disable(unsigned engine)
{
    glamo_chip_bus bus;
    glamo_hw_engine_disable_on(bus, engine);
}

void glamo_hw_engine_reset(unsigned engine)
{
    glamo_chip_bus bus;
    glamo_hw_engine_reset_on(bus, engine);
}

void glamo_hw_dump(int offset, int count)
{
    // This bus is destroyed on return, so no later call can reuse it.
    glamo_chip_bus bus;
    glamo_hw_dump_on(bus, offset, count);
}
