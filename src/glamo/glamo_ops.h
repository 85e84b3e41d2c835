// The Glamo layer's logic, written over a "bus": the object that performs
// every access to the two windows, the sleeps, the clock, the heap and the
// output.  Production uses glamo_chip_bus below, whose accessors are the only
// code that touches the chip; unit tests put a fake chip in its place, which
// logs each access and can answer wrongly on purpose.
//
// A bus provides:
//   uint8_t  load8(const volatile uint8_t*)      void store8(volatile uint8_t*, uint8_t)
//   uint16_t load16(const volatile uint16_t*)    void store16(volatile uint16_t*, uint16_t)
//   void sleep_us(unsigned)   uint64_t clock_us()   (monotonic)
//   void* alloc(size_t)       void release(void*)
//   FILE* out()
// and, for the graphics test, os_init() and os_finish().
#ifndef BOARDTEST_GLAMO_OPS_H
#define BOARDTEST_GLAMO_OPS_H

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "glamo.h"

// ---- the chip's own accessors -------------------------------------------
//
// Both windows are device memory: each access below is one volatile load or
// store of exactly its width, so the compiler neither merges, widens,
// reorders nor drops any of them.
struct glamo_chip_bus {
    uint8_t load8(const volatile uint8_t* p) { return *p; }
    void store8(volatile uint8_t* p, uint8_t v) { *p = v; }
    uint16_t load16(const volatile uint16_t* p) { return *p; }
    void store16(volatile uint16_t* p, uint16_t v) { *p = v; }

    void sleep_us(unsigned us) { usleep(us); }
    uint64_t clock_us()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    }
    void* alloc(size_t n) { return std::calloc(1, n); }
    void release(void* p) { std::free(p); }
    FILE* out() { return stdout; }
    void os_init() { glamo_os_init(); }
    void os_finish() { glamo_os_finish(); }
};

// ---- addresses in the windows ---------------------------------------------

enum : uint32_t {
    GLAMO_MMIO_SIZE = 0x2400,
    GLAMO_FB_SIZE = 0x800000,

    GLAMO_REG_CLOCK_1 = 0x0018,   // engine 1
    GLAMO_REG_CLOCK_2 = 0x001e,   // engines 2 and 3
    GLAMO_REG_CLOCK_0 = 0x0024,   // engine 0
    GLAMO_REG_CLOCK_0B = 0x0026,
    GLAMO_REG_GEN_1 = 0x0030,     // bit 0x0001 is common to all engines
    GLAMO_REG_GEN_2 = 0x0032,
    GLAMO_REG_HOST_BUS = 0x0202,

    GLAMO_REG_CQ_BASE_LO = 0x1600,
    GLAMO_REG_CQ_BASE_HI = 0x1602,
    GLAMO_REG_CQ_SETUP = 0x1604,
    GLAMO_REG_CQ_WP_LO = 0x1606,
    GLAMO_REG_CQ_WP_HI = 0x1608,
    GLAMO_REG_CQ_CONTROL = 0x160c,
    GLAMO_REG_CQ_RP_LO = 0x160e,
    GLAMO_REG_CQ_RP_HI = 0x1610,
    GLAMO_REG_CQ_STATUS = 0x1612,

    GLAMO_RING_OFFSET = 0x100000,   // video memory address of the ring
    GLAMO_RING_BYTES = 1024,
    GLAMO_STAGING_BYTES = 1024,
    GLAMO_CQ_ENGINE = 2,
    GLAMO_SETTLE_US = 1000,
};

// Status polls of a wait between two looks at the clock, and how long the
// wait gives a chip that never meets its condition.
constexpr unsigned glamo_wait_polls_per_check = 256;
constexpr uint64_t glamo_wait_limit_us = 1000000;

// Pointers are computed through integers: the windows are page aligned and
// registers sit at even offsets, which a cast from a byte pointer cannot tell
// the compiler.
inline volatile uint16_t* glamo_half(volatile unsigned char* base, uint32_t offset)
{
    return reinterpret_cast<volatile uint16_t*>(reinterpret_cast<uintptr_t>(base) + offset);
}

template <class Bus> uint16_t glamo_reg_read(Bus& bus, uint32_t offset)
{
    return bus.load16(glamo_half(glamo_mmio, offset));
}

template <class Bus> void glamo_reg_write(Bus& bus, uint32_t offset, uint16_t value)
{
    bus.store16(glamo_half(glamo_mmio, offset), value);
}

// ---- engine control -----------------------------------------------------

struct glamo_engine_write {
    uint16_t reg;
    uint16_t mask;
    uint16_t enable_value;
};

struct glamo_engine {
    glamo_engine_write writes[5];   // enable and disable writes, in order
    unsigned count;
    uint16_t reset_reg;
    uint16_t reset_mask;
};

inline const glamo_engine& glamo_engine_table(unsigned engine)
{
    static const glamo_engine table[4] = {
        {{{GLAMO_REG_CLOCK_0, 0x0f33, 0xfffe},
          {GLAMO_REG_CLOCK_0B, 0x0080, 0xffff},
          {GLAMO_REG_GEN_1, 0x0004, 0xffff},
          {GLAMO_REG_HOST_BUS, 0x0044, 0xffff},
          {GLAMO_REG_CLOCK_0B, 0x0020, 0xffff}},
         5, GLAMO_REG_CLOCK_0, 0x2000},
        {{{GLAMO_REG_CLOCK_1, 0x0082, 0xffff},
          {GLAMO_REG_GEN_2, 0x0010, 0xffff},
          {GLAMO_REG_GEN_1, 0x0004, 0xffff},
          {GLAMO_REG_HOST_BUS, 0x0001, 0xffff}},
         4, GLAMO_REG_CLOCK_1, 0x2000},
        {{{GLAMO_REG_CLOCK_2, 0x0020, 0xffff}, {GLAMO_REG_HOST_BUS, 0x0080, 0xffff}},
         2, GLAMO_REG_CLOCK_2, 0x2000},
        {{{GLAMO_REG_CLOCK_2, 0x000f, 0xffff},
          {GLAMO_REG_HOST_BUS, 0x0200, 0xffff},
          {GLAMO_REG_GEN_1, 0x0040, 0xffff}},
         3, GLAMO_REG_CLOCK_2, 0x1000},
    };
    return table[engine];
}

constexpr unsigned glamo_engine_count = 4;

// One read, one write back of (old & ~mask) | (value & mask).
template <class Bus> void glamo_hw_masked_write(Bus& bus, uint32_t offset, uint16_t mask, uint16_t value)
{
    uint16_t old = glamo_reg_read(bus, offset);
    glamo_reg_write(bus, offset, static_cast<uint16_t>((old & ~mask) | (value & mask)));
}

template <class Bus> void glamo_hw_engine_enable_on(Bus& bus, unsigned engine)
{
    if (engine >= glamo_engine_count || (glamo_engine_state[engine] & 1u))
        return;
    glamo_hw_masked_write(bus, GLAMO_REG_GEN_1, 0x0001, 0xffff);
    const glamo_engine& e = glamo_engine_table(engine);
    for (unsigned i = 0; i < e.count; ++i)
        glamo_hw_masked_write(bus, e.writes[i].reg, e.writes[i].mask, e.writes[i].enable_value);
    glamo_engine_state[engine] |= 1u;
}

// The common bit 0x0001 of 0x0030 stays set, even with every engine off.
template <class Bus> void glamo_hw_engine_disable_on(Bus& bus, unsigned engine)
{
    if (engine >= glamo_engine_count || !(glamo_engine_state[engine] & 1u))
        return;
    const glamo_engine& e = glamo_engine_table(engine);
    for (unsigned i = 0; i < e.count; ++i)
        glamo_hw_masked_write(bus, e.writes[i].reg, e.writes[i].mask, 0);
    glamo_engine_state[engine] &= ~1u;
}

// A reset pulse of an enabled engine: bit set, settle, bit clear, settle.
template <class Bus> void glamo_hw_engine_reset_on(Bus& bus, unsigned engine)
{
    if (engine >= glamo_engine_count || !(glamo_engine_state[engine] & 1u))
        return;
    const glamo_engine& e = glamo_engine_table(engine);
    glamo_hw_masked_write(bus, e.reset_reg, e.reset_mask, 0xffff);
    bus.sleep_us(GLAMO_SETTLE_US);
    glamo_hw_masked_write(bus, e.reset_reg, e.reset_mask, 0);
    bus.sleep_us(GLAMO_SETTLE_US);
}

template <class Bus> void glamo_hw_dump_on(Bus& bus, int offset, int count)
{
    std::fprintf(bus.out(), "reg       val\n");
    for (int i = 0; i < count; ++i) {
        uint32_t reg = static_cast<uint32_t>(offset + 2 * i);
        unsigned value = glamo_reg_read(bus, reg);
        std::fprintf(bus.out(), "0x%06x: 0x%04x\n", static_cast<unsigned>(reg), value);
    }
}

// ---- command queue ----------------------------------------------------------

template <class Bus> glamo_dma_queue* glamo_dma_new_on(Bus& bus, int32_t mode)
{
    void* mem = bus.alloc(sizeof(glamo_dma_queue));
    if (!mem)
        return nullptr;
    glamo_dma_queue* q = new (mem) glamo_dma_queue{};
    q->mode = mode;
    q->staging_size = GLAMO_STAGING_BYTES;
    q->staging = static_cast<uint16_t*>(bus.alloc(GLAMO_STAGING_BYTES));
    if (!q->staging) {
        // A queue without its buffer would take words into nowhere.
        bus.release(q);
        return nullptr;
    }
    q->staging_used = 0;
    if (mode != 1)
        return q;

    q->ring_size = GLAMO_RING_BYTES;
    q->read_cache = 0;
    q->ring = glamo_half(glamo_fb, GLAMO_RING_OFFSET);
    bus.store16(q->ring + GLAMO_RING_BYTES / 2, 0);       // 0x100400
    bus.store16(q->ring + GLAMO_RING_BYTES / 2 + 1, 0);   // 0x100402
    q->write_index = 0;

    glamo_hw_engine_enable_on(bus, GLAMO_CQ_ENGINE);
    glamo_hw_engine_reset_on(bus, GLAMO_CQ_ENGINE);

    // Ring at video memory 0x00100000; control last, once all else is set.
    glamo_reg_write(bus, GLAMO_REG_CQ_BASE_LO, 0x0000);
    glamo_reg_write(bus, GLAMO_REG_CQ_BASE_HI, 0x0010);
    glamo_reg_write(bus, GLAMO_REG_CQ_SETUP, 0x0000);
    glamo_reg_write(bus, GLAMO_REG_CQ_WP_HI, 0x0000);
    glamo_reg_write(bus, GLAMO_REG_CQ_WP_LO, 0x0000);
    glamo_reg_write(bus, GLAMO_REG_CQ_RP_HI, 0x0000);
    glamo_reg_write(bus, GLAMO_REG_CQ_RP_LO, 0x0000);
    glamo_reg_write(bus, GLAMO_REG_CQ_CONTROL, 0x1580);
    return q;
}

// Words staged but never more than the buffer holds: a caller that moved
// staging_used past the end does not make the flush read beyond it.
inline uint32_t glamo_dma_staged_words(const glamo_dma_queue* q)
{
    if (q->staging_used <= 0)
        return 0;
    uint32_t used = static_cast<uint32_t>(q->staging_used);
    if (used > q->staging_size)
        used = q->staging_size;
    return used / 2;
}

// A register of the window: even and inside it.  Direct-mode packets that
// name anything else are not written.
inline bool glamo_is_register(uint32_t offset)
{
    return (offset & 1u) == 0 && offset < GLAMO_MMIO_SIZE;
}

template <class Bus> void glamo_dma_flush_on(Bus& bus, glamo_dma_queue* q)
{
    if (q->staging_used == 0)
        return;
    const uint32_t n = glamo_dma_staged_words(q);

    if (q->mode == 1) {
        if (n == 0)
            return;   // a lone odd byte stays staged
        // Every slot is filled before the write pointer moves, so the chip
        // never fetches a slot that is not written yet.  The wrap happens
        // before a store: a last word in slot 511 leaves write_index at 512.
        for (uint32_t i = 0; i < n; ++i) {
            if (q->write_index >= q->ring_size / 2)
                q->write_index = 0;
            bus.store16(q->ring + q->write_index, q->staging[i]);
            ++q->write_index;
        }
        const uint32_t index = static_cast<uint32_t>(q->write_index);
        glamo_reg_write(bus, GLAMO_REG_CQ_WP_HI, static_cast<uint16_t>((index >> 15) & 0x7));
        glamo_reg_write(bus, GLAMO_REG_CQ_WP_LO, static_cast<uint16_t>((index * 2) & 0xffff));
        bus.sleep_us(GLAMO_SETTLE_US);
        q->staging_used = 0;
        return;
    }

    // Direct mode: the CPU decodes the packets and writes the registers.
    const uint16_t* w = q->staging;
    uint32_t pos = 0;
    while (pos + 1 < n) {
        const uint16_t header = w[pos];
        const uint16_t second = w[pos + 1];
        if (!(header & 0x8000)) {
            if (glamo_is_register(header))
                glamo_reg_write(bus, header, second);
            pos += 2;
            continue;
        }
        uint32_t offset = header & 0x7fffu;
        const uint32_t count = second;
        for (uint32_t i = 0; i < count && pos + 2 + i < n; ++i) {
            if (glamo_is_register(offset))
                glamo_reg_write(bus, offset, w[pos + 2 + i]);
            offset = (offset + 2) & 0xffffu;
        }
        pos += 2 + count + (count & 1u);   // odd counts carry a filler
    }
    q->staging_used = 0;
}

template <class Bus> int glamo_dma_wait_on(Bus& bus, glamo_dma_queue* q, unsigned kind)
{
    if (q->mode != 1)
        return 0;
    uint16_t want;
    if (kind == 0)
        want = 0x0003;
    else if (kind == 1 || kind == 2)
        want = 0x0004;
    else
        return -1;

    // A busy poll, as the chip answers within microseconds; the clock is
    // read only now and then, so the poll stays tight.
    const uint64_t start = bus.clock_us();
    for (unsigned polls = 1;; ++polls) {
        if ((glamo_reg_read(bus, GLAMO_REG_CQ_STATUS) & want) == want)
            return 0;
        if (polls % glamo_wait_polls_per_check == 0 &&
            bus.clock_us() - start >= glamo_wait_limit_us)
            return -1;
    }
}

template <class Bus> void glamo_dma_destroy_on(Bus& bus, glamo_dma_queue* q)
{
    if (!q)
        return;
    if (q->mode == 1) {
        glamo_hw_engine_reset_on(bus, GLAMO_CQ_ENGINE);
        glamo_hw_engine_disable_on(bus, GLAMO_CQ_ENGINE);
    }
    bus.release(q->staging);
    bus.release(q);
}

template <class Bus> void glamo_dma_dump_on(Bus& bus, glamo_dma_queue* q)
{
    if (q->mode != 1)
        return;
    glamo_hw_dump_on(bus, GLAMO_REG_CQ_BASE_LO, 10);
    std::fprintf(bus.out(), "w 0x%x, r 0x%x\n", static_cast<unsigned>(q->write_index) * 2u,
                 q->read_cache * 2u);
    for (int i = 0; i < 16; ++i)
        std::fprintf(bus.out(), "0x%04x%c", static_cast<unsigned>(bus.load16(q->ring + i)),
                     i == 15 ? '\n' : ' ');
}

// ---- mapping ----------------------------------------------------------------
//
// The system calls of the mapping go through a "sys" object as well, so that
// a unit test can make any one of them fail (only the register mapping, for
// instance, which a file cannot be made to do):
//   int open(const char*, int)   int fscreeninfo(int fd, fb_fix_screeninfo*)
//   void* map(size_t length, int fd, off_t offset)   void unmap(volatile void*, size_t)
//   void close(int)   void fail(const char* message)  (prints it, ends the process)

struct glamo_os_files {
    int fb = -1;               // /dev/fb0
    int mem = -1;              // /dev/mem
    fb_fix_screeninfo fix{};   // smem_len: the video memory window's length
};

constexpr uint32_t glamo_mmio_phys = 0x08000000;

template <class Sys> void glamo_os_init_on(Sys& sys, glamo_os_files& f)
{
    f.fb = sys.open("/dev/fb0", O_RDWR | O_SYNC);
    if (f.fb < 0)
        sys.fail("error open fb0");
    if (sys.fscreeninfo(f.fb, &f.fix) < 0) {
        sys.close(f.fb);
        sys.fail("error FBIOGET_FSCREENINFO");
    }
    glamo_pitch = static_cast<int32_t>(f.fix.line_length);
    f.fix.smem_len = GLAMO_FB_SIZE;   // whatever the driver said

    f.mem = sys.open("/dev/mem", O_RDWR | O_SYNC);
    if (f.mem < 0)
        sys.fail("error open mem");   // /dev/fb0 is left to the exit
    void* fb = sys.map(f.fix.smem_len, f.mem, static_cast<off_t>(f.fix.smem_start));
    if (fb == MAP_FAILED) {
        sys.close(f.mem);
        sys.fail("error mmap fb");
    }
    glamo_fb = static_cast<volatile unsigned char*>(fb);
    void* mmio = sys.map(GLAMO_MMIO_SIZE, f.mem, static_cast<off_t>(glamo_mmio_phys));
    if (mmio == MAP_FAILED) {
        sys.unmap(glamo_fb, f.fix.smem_len);
        sys.close(f.mem);
        sys.fail("error mmap mmio");
    }
    glamo_mmio = static_cast<volatile unsigned char*>(mmio);
}

template <class Sys> void glamo_os_finish_on(Sys& sys, glamo_os_files& f)
{
    sys.unmap(glamo_mmio, GLAMO_MMIO_SIZE);
    sys.unmap(glamo_fb, f.fix.smem_len);
    sys.close(f.fb);
    sys.close(f.mem);
}

#endif
