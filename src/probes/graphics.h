// The graphics chip test, written over a bus (see glamo_ops.h) so that a
// unit test can put a fake chip behind it.
#ifndef BOARDTEST_GRAPHICS_H
#define BOARDTEST_GRAPHICS_H

#include <cstdint>
#include <cstdio>

#include "glamo_ops.h"
#include "probes/graphics_record.h"

// The video memory checked, from the second megabyte on; the queue's ring
// lies at its start.
constexpr uint32_t graphics_vram_first = 0x100000;
constexpr uint32_t graphics_vram_end = graphics_vram_first + GRAPHICS_VRAM_MIB * 0x100000;
constexpr int graphics_cmdq_iterations = GRAPHICS_CMDQ_FLUSHES;
static_assert(GLAMO_SETTLE_US == GRAPHICS_FLUSH_MS * 1000, "the record's wait per flush is the chip layer's");

template <class Bus> void graphics_say(Bus& bus, const char* line)
{
    std::fprintf(bus.out(), "%s\n", line);
}

// Each byte is read back right after its own write.
template <class Bus> bool graphics_vram_ok(Bus& bus)
{
    for (uint32_t x = graphics_vram_first; x < graphics_vram_end; ++x) {
        volatile uint8_t* p = glamo_fb + x;
        const uint8_t value = static_cast<uint8_t>(x & 0xff);
        bus.store8(p, value);
        if (bus.load8(p) != value)
            return false;
    }
    return true;
}

// Packets of four zero words through the ring; after each flush the write
// pointer must read back as write_index * 2 and the chip must go idle.
template <class Bus> bool graphics_cmdq_ok(Bus& bus, glamo_dma_queue* q)
{
    const uint32_t packet = 8;
    for (int i = 0; i < graphics_cmdq_iterations; ++i) {
        if (static_cast<uint32_t>(q->staging_used) + packet > q->staging_size)
            glamo_dma_flush_on(bus, q);
        uint16_t* words = q->staging + q->staging_used / 2;
        for (uint32_t k = 0; k < packet / 2; ++k)
            words[k] = 0x0000;
        q->staging_used += static_cast<int32_t>(packet);
        glamo_dma_flush_on(bus, q);
        if (glamo_reg_read(bus, GLAMO_REG_CQ_WP_LO) != q->write_index * 2)
            return false;
        // A chip that never goes idle fails the test rather than hang it.
        if (glamo_dma_wait_on(bus, q, 2) != 0)
            return false;
    }
    return true;
}

template <class Bus> void graphics_run(Bus& bus)
{
    bus.os_init();   // ends the process itself when the chip cannot be mapped
    if (!graphics_vram_ok(bus)) {
        graphics_say(bus, GRAPHICS_VRAM_FAIL);
        bus.os_finish();
        return;
    }
    graphics_say(bus, GRAPHICS_VRAM_OK);

    glamo_dma_queue* q = glamo_dma_new_on(bus, 1);
    if (!q) {
        graphics_say(bus, GRAPHICS_CMDQ_FAIL);
        bus.os_finish();
        return;
    }
    const bool ok = graphics_cmdq_ok(bus, q);
    graphics_say(bus, ok ? GRAPHICS_CMDQ_OK : GRAPHICS_CMDQ_FAIL);
    glamo_dma_destroy_on(bus, q);
    bus.os_finish();
}

#endif
