#include "glamo.h"

glamo_dma_queue* glamo_dma_new(int32_t mode)
{
    (void)mode;
    return nullptr;
}

void glamo_dma_flush(glamo_dma_queue* queue)
{
    (void)queue;
}

void glamo_dma_wait(glamo_dma_queue* queue, unsigned kind)
{
    (void)queue;
    (void)kind;
}

void glamo_dma_destroy(glamo_dma_queue* queue)
{
    (void)queue;
}

void glamo_dma_dump(glamo_dma_queue* queue)
{
    (void)queue;
}
