#include "glamo.h"

uint32_t glamo_engine_state[4];

void glamo_hw_engine_enable(unsigned engine)
{
    (void)engine;
}

void glamo_hw_engine_disable(unsigned engine)
{
    (void)engine;
}

void glamo_hw_engine_reset(unsigned engine)
{
    (void)engine;
}

void glamo_hw_dump(int offset, int count)
{
    (void)offset;
    (void)count;
}
