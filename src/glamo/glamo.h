// Access layer of the Glamo graphics chip: the two windows mapped through
// /dev/mem (os), engine control and register dump (hw), and the command
// queue (dma).
#ifndef BOARDTEST_GLAMO_H
#define BOARDTEST_GLAMO_H

#include <cstdint>

// ---- mapping (os.cpp) -----------------------------------------------------
extern volatile unsigned char* glamo_mmio;   // register window, 0x2400 bytes
extern volatile unsigned char* glamo_fb;     // video memory window, 8 MiB
extern int32_t glamo_pitch;                  // frame-buffer line length

void glamo_os_init();
void glamo_os_finish();

// ---- engines (hw.cpp) -----------------------------------------------------
extern uint32_t glamo_engine_state[4];

void glamo_hw_engine_enable(unsigned engine);
void glamo_hw_engine_disable(unsigned engine);
void glamo_hw_engine_reset(unsigned engine);
void glamo_hw_dump(int offset, int count);

// ---- command queue (dma.cpp) ------------------------------------------------
struct glamo_dma_queue {
    int32_t mode;
    volatile uint16_t* staging;
    uint32_t staging_size;
    int32_t staging_used;
    volatile uint16_t* ring;
    int32_t ring_size;
    uint32_t read_cache;
    int32_t write_index;
};

glamo_dma_queue* glamo_dma_new(int32_t mode);
void glamo_dma_flush(glamo_dma_queue* queue);
void glamo_dma_wait(glamo_dma_queue* queue, unsigned kind);
void glamo_dma_destroy(glamo_dma_queue* queue);
void glamo_dma_dump(glamo_dma_queue* queue);

#endif
