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

// Opens /dev/fb0 and /dev/mem and maps both windows; on any failure it
// prints its message and ends the process with status 1.
void glamo_os_init();
// Unmaps both windows and closes both devices.
void glamo_os_finish();

// ---- engines (hw.cpp) -----------------------------------------------------
// Bit 0x1 of an engine's word: this process has enabled it.
extern uint32_t glamo_engine_state[4];

// Engine numbers outside 0..3 are ignored: no register, no state, no sleep.
void glamo_hw_engine_enable(unsigned engine);
void glamo_hw_engine_disable(unsigned engine);
void glamo_hw_engine_reset(unsigned engine);
void glamo_hw_dump(int offset, int count);

// ---- command queue (dma.cpp) ------------------------------------------------
// Callers stage 16-bit words at byte offset staging_used of staging and
// advance staging_used; to stage k bytes, flush first when
// staging_used + k exceeds staging_size (unsigned comparison).
struct glamo_dma_queue {
    int32_t mode;                  // 1: ring mode; anything else: direct mode
    uint16_t* staging;             // 1024-byte heap block owned by the record
    uint32_t staging_size;         // bytes
    int32_t staging_used;          // bytes staged since the last flush
    volatile uint16_t* ring;       // ring mode: glamo_fb + 0x100000
    int32_t ring_size;             // ring mode: bytes (1024)
    uint32_t read_cache;           // ring mode: chip's read position, as last known
    int32_t write_index;           // ring mode: next slot (half-words)
};

// Null when the record or its staging buffer cannot be allocated.
glamo_dma_queue* glamo_dma_new(int32_t mode);
void glamo_dma_flush(glamo_dma_queue* queue);
// Waits for the queue's status condition (kind 0: bits 0x0003; kinds 1 and
// 2: bit 0x0004).  Returns 0 once it holds (at once in direct mode), -1 when
// the chip has not met it within about one second, or for an unknown kind.
int glamo_dma_wait(glamo_dma_queue* queue, unsigned kind);
void glamo_dma_destroy(glamo_dma_queue* queue);
void glamo_dma_dump(glamo_dma_queue* queue);

#endif
