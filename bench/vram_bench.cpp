// The VRAM pattern pass over one megabyte alone: the same code GRAPHICS
// runs, on the chip's volatile accessors, over ordinary memory standing in
// for the video memory window.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "probes/graphics.h"

static void BM_VramPatternPass(benchmark::State& state)
{
    std::vector<unsigned char> window(GLAMO_FB_SIZE);
    glamo_fb = window.data();
    glamo_chip_bus bus;
    for (auto _ : state) {
        bool ok = graphics_vram_ok(bus);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("pattern read back wrong");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            (graphics_vram_end - graphics_vram_first));
}
BENCHMARK(BM_VramPatternPass)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
