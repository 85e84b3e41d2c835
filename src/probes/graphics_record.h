// GRAPHICS's record: what it prints, how a station judges it, its limit.
#ifndef BOARDTEST_PROBES_GRAPHICS_RECORD_H
#define BOARDTEST_PROBES_GRAPHICS_RECORD_H

#include "record.h"

#define GRAPHICS_VRAM_OK "[GRAPHICS] VRAM => ok"
#define GRAPHICS_VRAM_FAIL "[GRAPHICS] VRAM => fail"
#define GRAPHICS_CMDQ_OK "[GRAPHICS] CMDQ => ok"
#define GRAPHICS_CMDQ_FAIL "[GRAPHICS] CMDQ => fail"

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
    .waits = "1 MiB of video memory and 100 queue flushes of 1 ms",
    .question = "",
    .prompt = "",
    // The chip layer opens them (glamo_ops.h).
    .devices = {"/dev/fb0", "/dev/mem"},
    // LCD paints the same frame buffer.
    .apart = {"LCD"},
};

} // namespace records

#endif
