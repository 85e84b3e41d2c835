// GRAPHICS's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_GRAPHICS_RECORD_H
#define BOARDTEST_PROBES_GRAPHICS_RECORD_H

#include "record.h"

#define GRAPHICS_VRAM_OK "[GRAPHICS] VRAM => ok"
#define GRAPHICS_VRAM_FAIL "[GRAPHICS] VRAM => fail"
#define GRAPHICS_CMDQ_OK "[GRAPHICS] CMDQ => ok"
#define GRAPHICS_CMDQ_FAIL "[GRAPHICS] CMDQ => fail"

// Megabytes of video memory written and read back, byte by byte.
#define GRAPHICS_VRAM_MIB 1
// Packets sent through the command queue, a flush each, and the
// milliseconds the chip is given after each flush (the chip layer's
// settling time, which graphics.h holds to it).
#define GRAPHICS_CMDQ_FLUSHES 100
#define GRAPHICS_FLUSH_MS 1

namespace records {

inline constexpr TestRecord GRAPHICS = {
    .name = "GRAPHICS",
    .kind = Kind::judged,
    .pass = {line(GRAPHICS_VRAM_OK, "{line}", "graphics.vram"), line(GRAPHICS_CMDQ_OK, "{line}", "graphics.cmdq")},
    .missing = "no command queue verdict",
    .missing_label = "graphics.no-cmdq",
    .fail = {line(GRAPHICS_VRAM_FAIL, "video memory read back wrong", "graphics.vram-fail"),
             line(GRAPHICS_CMDQ_FAIL, "command queue failed", "graphics.cmdq-fail")},
    .stderr_label = "",
    .limit = 30,
    .waits = RECORD_STRING(GRAPHICS_VRAM_MIB) " MiB of video memory and " RECORD_STRING(GRAPHICS_CMDQ_FLUSHES)
             " queue flushes of " RECORD_STRING(GRAPHICS_FLUSH_MS) " ms",
    .question = "",
    .prompt = "",
    // The chip layer opens them (glamo_ops.h).
    .devices = {"/dev/fb0", "/dev/mem"},
    // LCD paints the same frame buffer.
    .apart = {"LCD"},
};

static_assert(GRAPHICS.limit > GRAPHICS_CMDQ_FLUSHES * GRAPHICS_FLUSH_MS / 1000.0,
              "GRAPHICS's limit leaves room for the flushes' waits");

} // namespace records

#endif
