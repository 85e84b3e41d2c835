// Command queue of the Glamo chip: a ring in video memory (mode 1) or
// register-write packets decoded by the CPU (any other mode).
#include "glamo.h"
#include "glamo_ops.h"

// On the board (32-bit pointers) the record is 32 bytes.
static_assert(sizeof(void*) != 4 || sizeof(glamo_dma_queue) == 32, "queue record is 32 bytes");

glamo_dma_queue* glamo_dma_new(int32_t mode)
{
    glamo_chip_bus bus;
    return glamo_dma_new_on(bus, mode);
}

void glamo_dma_flush(glamo_dma_queue* queue)
{
    glamo_chip_bus bus;
    glamo_dma_flush_on(bus, queue);
}

int glamo_dma_wait(glamo_dma_queue* queue, unsigned kind)
{
    glamo_chip_bus bus;
    return glamo_dma_wait_on(bus, queue, kind);
}

void glamo_dma_destroy(glamo_dma_queue* queue)
{
    glamo_chip_bus bus;
    glamo_dma_destroy_on(bus, queue);
}

void glamo_dma_dump(glamo_dma_queue* queue)
{
    glamo_chip_bus bus;
    glamo_dma_dump_on(bus, queue);
}
