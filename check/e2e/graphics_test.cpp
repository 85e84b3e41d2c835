// GRAPHICS on the simulated Glamo chip: the verdicts, the exits of the
// mapping, and the state the run leaves in the chip's registers and video
// memory.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>

#include "e2e.h"
#include "glamo_chip.h"

namespace {

const uint32_t window = 0x800000;   // video memory the program maps

sim::GlamoChip* chip_of(sim::Board& board)
{
    auto* chip = board.model_as<sim::GlamoChip>("/dev/mem");
    EXPECT_NE(chip, nullptr);
    return chip;
}

// Fills the chip's video memory before the run, so that a byte the program
// writes, even a zero, shows.
void fill_vram(sim::Board& board, sim::GlamoChip& chip, unsigned char value)
{
    int fd = open(board.host_path("/dev/mem").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string block(window, static_cast<char>(value));
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), chip.vram_phys()), static_cast<ssize_t>(window));
    close(fd);
}

// Every register of the window: the listed values, zero elsewhere.
void expect_registers(sim::GlamoChip& chip, const std::map<uint32_t, uint16_t>& want)
{
    for (uint32_t off = 0; off < sim::GlamoChip::mmio_size; off += 2) {
        auto it = want.find(off);
        uint16_t expected = it == want.end() ? 0 : it->second;
        uint16_t got = chip.reg(off);
        if (got != expected)
            ADD_FAILURE() << std::hex << "register 0x" << off << " is 0x" << got << ", want 0x"
                          << expected;
    }
}

// Compares video memory [from, to) with what fn(offset) says; reports the
// first difference only.
template <class Fn> void expect_vram(const std::string& vram, uint32_t from, uint32_t to, Fn fn,
                                     const char* what)
{
    for (uint32_t x = from; x < to; ++x) {
        unsigned char want = static_cast<unsigned char>(fn(x));
        unsigned char got = static_cast<unsigned char>(vram[x]);
        if (got != want) {
            ADD_FAILURE() << what << std::hex << ": byte 0x" << x << " is 0x" << int(got)
                          << ", want 0x" << int(want);
            return;
        }
    }
}

const unsigned char untouched = 0xa5;

TEST(Graphics, HealthyChipPassesAndKeepsItsState)
{
    sim::Board board("healthy");
    sim::GlamoChip* chip = chip_of(board);
    ASSERT_NE(chip, nullptr);
    fill_vram(board, *chip, untouched);

    auto r = board.run({"GRAPHICS"});
    EXPECT_EQ(r.out, e2e::framed("GRAPHICS", "[GRAPHICS] VRAM => ok\n[GRAPHICS] CMDQ => ok\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // 100 flushes settle 1 ms each, and engine 2 is reset twice (2 ms each).
    EXPECT_GE(r.seconds, 0.104);

    // Queue registers as programmed, write pointer after 400 words, engine 2
    // off again with the common bit of 0x0030 left set; 0x1612 is the chip's.
    expect_registers(*chip, {{0x0030, 0x0001},
                             {0x1602, 0x0010},
                             {0x1606, 0x0320},
                             {0x160c, 0x1580},
                             {0x1612, 0x0007}});

    std::string vram = chip->vram(0, window);
    auto pattern = [](uint32_t x) { return x & 0xff; };
    auto zero = [](uint32_t) { return 0; };
    auto same = [](uint32_t) { return untouched; };
    expect_vram(vram, 0, 0x100000, same, "below the tested megabyte");
    expect_vram(vram, 0x100000, 0x100320, zero, "ring slots 0-399 (zero words)");
    expect_vram(vram, 0x100320, 0x100400, pattern, "ring slots 400-511");
    expect_vram(vram, 0x100400, 0x100404, zero, "the two half-words after the ring");
    expect_vram(vram, 0x100404, 0x200000, pattern, "rest of the megabyte");
    expect_vram(vram, 0x200000, window, same, "above the tested megabyte");
}

TEST(Graphics, ChipThatNeverGoesIdleFailsTheQueueWithoutHanging)
{
    sim::Board board("graphics-status-never-set");
    sim::GlamoChip* chip = chip_of(board);
    ASSERT_NE(chip, nullptr);
    sim::RunOptions o;
    o.args = {"GRAPHICS"};
    o.timeout = 30;
    auto r = board.run(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, e2e::framed("GRAPHICS", "[GRAPHICS] VRAM => ok\n[GRAPHICS] CMDQ => fail\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.seconds, 1.0);   // the wait gives the chip a second

    // One packet went in; then the queue was destroyed (engine 2 off).
    expect_registers(*chip, {{0x0030, 0x0001}, {0x1602, 0x0010}, {0x1606, 0x0008}, {0x160c, 0x1580}});
    std::string vram = chip->vram(0x100000, 0x10);
    EXPECT_EQ(vram.substr(0, 8), std::string(8, '\0'));
    EXPECT_EQ(vram.substr(8, 2), "\x08\x09");   // the pattern past the four words
}

struct MapFailure {
    const char* scenario;
    const char* message;
};

class GraphicsMapping : public ::testing::TestWithParam<MapFailure> {};

TEST_P(GraphicsMapping, FailureEndsTheProcessWithItsMessage)
{
    sim::Board board(GetParam().scenario);
    auto r = board.run({"GRAPHICS"});
    EXPECT_EQ(r.out, std::string("[GRAPHICS] start test\n") + GetParam().message + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    if (auto* chip = board.model_as<sim::GlamoChip>("/dev/mem")) {
        // The chip was never reached.
        expect_registers(*chip, {{0x1612, 0x0007}});
        EXPECT_EQ(chip->vram(0, window), std::string(window, '\0'));
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, GraphicsMapping,
                         ::testing::Values(MapFailure{"graphics-fb-missing", "error open fb0"},
                                           MapFailure{"graphics-fscreeninfo-fails",
                                                      "error FBIOGET_FSCREENINFO"},
                                           MapFailure{"graphics-mem-missing", "error open mem"},
                                           MapFailure{"graphics-mem-unmappable", "error mmap fb"}),
                         e2e::ByScenario());

} // namespace
