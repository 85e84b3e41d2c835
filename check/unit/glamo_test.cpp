// The Glamo layer and the GRAPHICS test over a fake chip: every access to
// the two windows is logged (width, window, offset, value) and the fake can
// answer wrongly where shared memory never would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "glamo.h"
#include "glamo_ops.h"
#include "probes/graphics.h"

namespace {

using Log = std::vector<std::string>;

// Four digits are the least, not the most: 0x30 gives "0030" and 0x100400 gives "100400". The
// expected logs are written in that form.
std::string hex4(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%04x", static_cast<unsigned>(v));
    return b;
}

// Stands in for the operations object that the Glamo code is handed. The constructor points the
// two global windows at its own arrays; the code computes addresses from those globals, and the
// fake turns each address back into an offset. As the windows are global, the chip built last is
// the one in use.
class FakeChip {
public:
    // Video memory is kept as half-words, hence half of graphics_vram_end, which is in bytes.
    // Register contents start at zero, and the tests' expected values count on it.
    FakeChip() : vram_(graphics_vram_end / 2, 0)
    {
        std::memset(regs_, 0, sizeof regs_);
        glamo_mmio = reinterpret_cast<volatile unsigned char*>(regs_);
        glamo_fb = reinterpret_cast<volatile unsigned char*>(vram_.data());
        out_ = open_memstream(&out_buf_, &out_len_);
    }
    // The stream is closed first because it owns the right to resize the buffer until then;
    // afterwards the buffer belongs to the caller and has to be freed. The windows are cleared so
    // that no pointer into the dead arrays remains.
    ~FakeChip()
    {
        std::fclose(out_);
        std::free(out_buf_);
        glamo_mmio = nullptr;
        glamo_fb = nullptr;
    }
    // A copy would close the stream and free its buffer a second time, and the global windows
    // would still point at the first object.
    FakeChip(const FakeChip&) = delete;
    FakeChip& operator=(const FakeChip&) = delete;

    // ---- the bus ----
    uint8_t load8(const volatile uint8_t* p)
    {
        uint32_t off = vram_offset(p, 1);
        ++byte_loads;
        if (log_bytes)
            log.push_back("R8 v" + hex4(off));
        uint8_t v = vram_bytes()[off];
        // Spoils the value on its way out and leaves memory as it was written. The default of -1
        // equals no offset, so normally nothing is changed.
        if (static_cast<long>(off) == bad_byte_at)
            v = static_cast<uint8_t>(v ^ 0x10);
        return v;
    }
    void store8(volatile uint8_t* p, uint8_t v)
    {
        uint32_t off = vram_offset(p, 1);
        ++byte_stores;
        if (log_bytes)
            log.push_back("W8 v" + hex4(off) + "=" + hex4(v));
        vram_bytes()[off] = v;
    }
    uint16_t load16(const volatile uint16_t* p)
    {
        // Register accesses are logged in lower case and video memory in upper case with a "v"
        // before the offset. reg_log() tells the two apart by exactly this.
        if (is_reg(p)) {
            uint32_t off = reg_offset(p);
            log.push_back("r16 " + hex4(off));
            uint16_t v = regs_[off / 2];
            // The counter moves only when this register is read, because && stops before it
            // otherwise. It is compared before being raised, so wrong_wp_read = 36 spoils the 37th
            // read.
            if (off == GLAMO_REG_CQ_WP_LO && wp_reads++ == wrong_wp_read)
                v = static_cast<uint16_t>(v + 2);
            if (off == GLAMO_REG_CQ_STATUS)
                ++status_reads;
            return v;
        }
        uint32_t off = vram_offset(p, 2);
        log.push_back("R16 v" + hex4(off));
        return vram_[off / 2];
    }
    void store16(volatile uint16_t* p, uint16_t v)
    {
        if (is_reg(p)) {
            uint32_t off = reg_offset(p);
            log.push_back("w16 " + hex4(off) + "=" + hex4(v));
            regs_[off / 2] = v;
            return;
        }
        uint32_t off = vram_offset(p, 2);
        log.push_back("W16 v" + hex4(off) + "=" + hex4(v));
        vram_[off / 2] = v;
    }
    // Does not really wait; it moves the fake clock on, so a test with a hundred sleeps runs at
    // once and the length of each can be checked in the log.
    void sleep_us(unsigned us)
    {
        log.push_back("sleep " + std::to_string(us));
        now += us;
    }
    // Each look at the clock takes clock_step of fake time. With the default of 0 the clock stands
    // still while code polls, so a test that expects a timeout has to set a step.
    uint64_t clock_us()
    {
        ++clock_reads;
        now += clock_step;
        return now;
    }
    // Counts attempts, the refused one included, and so equals releases after a clean run only if
    // nothing was refused. fail_alloc is 0-based; -1 refuses none.
    void* alloc(size_t n)
    {
        if (allocs++ == fail_alloc)
            return nullptr;
        return std::calloc(1, n);
    }
    // A null pointer is accepted but not counted, so releases is the number of blocks really given
    // back.
    void release(void* p)
    {
        if (p)
            ++releases;
        std::free(p);
    }
    FILE* out() { return out_; }
    void os_init() { log.push_back("os_init"); }
    void os_finish() { log.push_back("os_finish"); }

    // ---- the test's view ----
    uint16_t& reg(uint32_t offset) { return regs_[offset / 2]; }
    uint16_t vram16(uint32_t offset) const { return vram_[offset / 2]; }
    uint8_t vram8(uint32_t offset) { return vram_bytes()[offset]; }
    // The buffer and its length are brought up to date only by a flush, which may also move the
    // buffer. The text holds everything printed since the chip was made, not just what is new.
    std::string text()
    {
        std::fflush(out_);
        return std::string(out_buf_, out_len_);
    }
    // Log entries that touch the register window.
    Log reg_log() const
    {
        Log r;
        for (const auto& e : log)
            if (e.rfind("r16 ", 0) == 0 || e.rfind("w16 ", 0) == 0)
                r.push_back(e);
        return r;
    }

    Log log;
    bool log_bytes = false;
    uint64_t byte_loads = 0, byte_stores = 0;
    long bad_byte_at = -1;     // this video memory byte reads back wrong
    int wrong_wp_read = -1;    // this read of 0x1606 (0-based) reads wrong
    int wp_reads = 0;
    int status_reads = 0;
    uint64_t now = 0, clock_step = 0;
    int clock_reads = 0;
    int allocs = 0, releases = 0, fail_alloc = -1;

private:
    unsigned char* vram_bytes() { return reinterpret_cast<unsigned char*>(vram_.data()); }
    bool is_reg(const volatile void* p) const
    {
        // Compared as integers, because ordering pointers into two unrelated arrays has no defined
        // result in C++.
        auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(regs_);
        return a >= b && a < b + sizeof regs_;
    }
    uint32_t reg_offset(const volatile void* p) const
    {
        uint32_t off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) -
                                             reinterpret_cast<uintptr_t>(regs_));
        // An odd offset would be rounded down by the division by two and hit the neighbouring
        // register unnoticed.
        EXPECT_EQ(off % 2, 0u) << "odd register offset";
        return off;
    }
    uint32_t vram_offset(const volatile void* p, unsigned width)
    {
        auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(vram_.data());
        // The whole access must fit, not just its first byte. After a miss, offset 0 is returned
        // so that the test is marked as failed but the program does not touch memory outside the
        // arrays.
        if (a < b || a + width > b + vram_.size() * 2) {
            ADD_FAILURE() << "access outside both windows";
            return 0;
        }
        return static_cast<uint32_t>(a - b);
    }

    alignas(8) uint16_t regs_[GLAMO_MMIO_SIZE / 2];
    std::vector<uint16_t> vram_;
    FILE* out_ = nullptr;
    char* out_buf_ = nullptr;
    size_t out_len_ = 0;
};

// The record of which engines are on is global and outlives a chip. An engine left on by one test
// would turn the next test's enable into a no-op, so the record is cleared on both sides.
class Glamo : public ::testing::Test {
protected:
    void SetUp() override { std::memset(glamo_engine_state, 0, sizeof glamo_engine_state); }
    void TearDown() override { std::memset(glamo_engine_state, 0, sizeof glamo_engine_state); }
};

// The union of the registers named in the cases below. All of them are checked for every engine,
// so a stray write to another engine's register is seen.
const uint32_t engine_regs[] = {0x0018, 0x001e, 0x0024, 0x0026, 0x0030, 0x0032, 0x0202};

// ---- engines ----------------------------------------------------------------

struct EngineCase {
    unsigned engine;
    std::map<uint32_t, uint16_t> enabled_from_zero;   // unlisted: 0
    std::map<uint32_t, uint16_t> disabled_from_ones;  // enable, then disable; unlisted: 0xffff
    uint32_t reset_reg;
    uint16_t reset_bit;
};

// The second map is mostly the first one inverted: 0x0026 gets 0x00a0 and is left at 0xff5f. There
// are two exceptions. Bit 0x0001 of 0x0030 is common to all engines and stays set, so engine 0
// leaves 0xfffb although it had set 0x0005. And enabling engine 0 clears bit 0x0001 of 0x0024,
// which makes that register 0xf0cc and not 0xf0cd.
const EngineCase engine_cases[] = {
    {0,
     {{0x0024, 0x0f32}, {0x0026, 0x00a0}, {0x0030, 0x0005}, {0x0202, 0x0044}},
     {{0x0024, 0xf0cc}, {0x0026, 0xff5f}, {0x0030, 0xfffb}, {0x0202, 0xffbb}},
     0x0024, 0x2000},
    {1,
     {{0x0018, 0x0082}, {0x0032, 0x0010}, {0x0030, 0x0005}, {0x0202, 0x0001}},
     {{0x0018, 0xff7d}, {0x0032, 0xffef}, {0x0030, 0xfffb}, {0x0202, 0xfffe}},
     0x0018, 0x2000},
    {2,
     {{0x001e, 0x0020}, {0x0030, 0x0001}, {0x0202, 0x0080}},
     {{0x001e, 0xffdf}, {0x0202, 0xff7f}},
     0x001e, 0x2000},
    {3,
     {{0x001e, 0x000f}, {0x0030, 0x0041}, {0x0202, 0x0200}},
     {{0x001e, 0xfff0}, {0x0030, 0xffbf}, {0x0202, 0xfdff}},
     0x001e, 0x1000},
};

// Registers missing from the map are not skipped but must equal others, which proves they were
// left alone.
void expect_regs(FakeChip& chip, const std::map<uint32_t, uint16_t>& want, uint16_t others,
                 const std::string& what)
{
    for (uint32_t r : engine_regs) {
        auto it = want.find(r);
        EXPECT_EQ(hex4(chip.reg(r)), hex4(it == want.end() ? others : it->second))
            << what << ", register 0x" << hex4(r);
    }
}

TEST_F(Glamo, EngineEnableDisableSetsOnlyItsOwnBits)
{
    for (const auto& c : engine_cases) {
        SCOPED_TRACE("engine " + std::to_string(c.engine));
        {
            FakeChip chip;
            glamo_hw_engine_enable_on(chip, c.engine);
            expect_regs(chip, c.enabled_from_zero, 0x0000, "enabled");
            EXPECT_EQ(glamo_engine_state[c.engine], 1u);
            glamo_hw_engine_disable_on(chip, c.engine);
            // Only the bit common to all engines is left.
            expect_regs(chip, {{0x0030, 0x0001}}, 0x0000, "disabled");
            EXPECT_EQ(glamo_engine_state[c.engine], 0u);
        }
        {
            // Every other engine's bits set: they survive both operations.
            FakeChip chip;
            for (uint32_t r : engine_regs)
                chip.reg(r) = 0xffff;
            glamo_hw_engine_enable_on(chip, c.engine);
            glamo_hw_engine_disable_on(chip, c.engine);
            expect_regs(chip, c.disabled_from_ones, 0xffff, "disabled among others");
        }
    }
}

TEST_F(Glamo, EngineZeroEnableIsOneWriteThatClearsBitOne)
{
    FakeChip chip;
    chip.reg(0x0024) = 0x0001;
    glamo_hw_engine_enable_on(chip, 0);
    // The log fixes the order as well as the values. The common bit in 0x0030 comes first, and
    // 0x0026 is written twice: 0x0080 early and the added 0x0020 as the very last step. 0x0024
    // goes from 0x0001 to 0x0f32 in one write, with no value in between that the chip could see.
    const Log want = {"r16 0030", "w16 0030=0001", "r16 0024", "w16 0024=0f32",
                      "r16 0026", "w16 0026=0080", "r16 0030", "w16 0030=0005",
                      "r16 0202", "w16 0202=0044", "r16 0026", "w16 0026=00a0"};
    EXPECT_EQ(chip.log, want);
}

TEST_F(Glamo, EngineOperationsActOnlyOnAChange)
{
    for (const auto& c : engine_cases) {
        SCOPED_TRACE("engine " + std::to_string(c.engine));
        FakeChip chip;
        // Nothing has been enabled on this engine yet, so both calls must return before touching
        // the chip. The log is emptied after the first enable so that the second one is judged by
        // itself.
        glamo_hw_engine_disable_on(chip, c.engine);   // not enabled
        glamo_hw_engine_reset_on(chip, c.engine);     // not enabled: no pulse, no sleep
        EXPECT_TRUE(chip.log.empty());
        glamo_hw_engine_enable_on(chip, c.engine);
        chip.log.clear();
        glamo_hw_engine_enable_on(chip, c.engine);    // already enabled
        EXPECT_TRUE(chip.log.empty());
    }
}

TEST_F(Glamo, EngineResetPulsesItsBitWithTwoSettles)
{
    for (const auto& c : engine_cases) {
        SCOPED_TRACE("engine " + std::to_string(c.engine));
        FakeChip chip;
        glamo_hw_engine_enable_on(chip, c.engine);
        const uint16_t before = chip.reg(c.reset_reg);
        chip.log.clear();
        glamo_hw_engine_reset_on(chip, c.engine);
        const std::string r = hex4(c.reset_reg);
        // The bit is set, held for 1 ms, cleared again, and another 1 ms passes before the engine
        // is used. The register is read anew for each write, and its other bits survive: for
        // engine 2, 0x001e goes from 0x0020 to 0x2020 and back. The engine still counts as enabled
        // afterwards.
        const Log want = {"r16 " + r, "w16 " + r + "=" + hex4(before | c.reset_bit), "sleep 1000",
                          "r16 " + r, "w16 " + r + "=" + hex4(before),                "sleep 1000"};
        EXPECT_EQ(chip.log, want);
        EXPECT_EQ(glamo_engine_state[c.engine], 1u);
    }
}

TEST_F(Glamo, EnginesZeroAndOneShareBitFourOfRegister30)
{
    FakeChip chip;
    glamo_hw_engine_enable_on(chip, 0);
    glamo_hw_engine_enable_on(chip, 1);
    // Both engines set 0x0004 in this register, giving 0x0005, and no count of users is kept.
    // Turning either of them off therefore takes the bit away from the other.
    glamo_hw_engine_disable_on(chip, 0);
    EXPECT_EQ(chip.reg(0x0030), 0x0001);   // cleared although engine 1 is still on
    EXPECT_EQ(glamo_engine_state[1], 1u);
}

TEST_F(Glamo, EngineNumbersOutsideTheTableAreIgnored)
{
    FakeChip chip;
    // 4 is the first number past the four engines, and the largest unsigned value would show a
    // check that treats the number as signed. None of them may index the state array.
    for (unsigned e : {4u, 5u, 100u, 0xffffffffu}) {
        glamo_hw_engine_enable_on(chip, e);
        glamo_hw_engine_reset_on(chip, e);
        glamo_hw_engine_disable_on(chip, e);
    }
    EXPECT_TRUE(chip.log.empty());
    for (uint32_t s : glamo_engine_state)
        EXPECT_EQ(s, 0u);
}

TEST_F(Glamo, RegisterDump)
{
    // The offset is in bytes and the count in registers, two bytes apart. A count of zero or less
    // prints the heading alone and reads nothing.
    struct Case {
        int offset, count;
        std::string text;
    } cases[] = {
        {0x1600, 3, "reg       val\n0x001600: 0x0000\n0x001602: 0x0010\n0x001604: 0xbeef\n"},
        {0x1604, 1, "reg       val\n0x001604: 0xbeef\n"},
        {0x1600, 0, "reg       val\n"},
        {0x1600, -1, "reg       val\n"},
    };
    for (const auto& c : cases) {
        FakeChip chip;
        chip.reg(0x1602) = 0x0010;
        chip.reg(0x1604) = 0xbeef;
        glamo_hw_dump_on(chip, c.offset, c.count);
        EXPECT_EQ(chip.text(), c.text);
        EXPECT_EQ(chip.log.size(), static_cast<size_t>(c.count > 0 ? c.count : 0));
    }
    FakeChip chip;
    glamo_hw_dump_on(chip, 0x1600, 10);
    std::string text = chip.text();
    // Ten registers and the heading make eleven lines, and the last register is 0x1600 + 2 * 9 =
    // 0x1612.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
    EXPECT_NE(text.find("\n0x001612: 0x0000\n"), std::string::npos);
}

// ---- command queue ------------------------------------------------------------

TEST_F(Glamo, RingQueueCreationSequence)
{
    FakeChip chip;
    glamo_dma_queue* q = glamo_dma_new_on(chip, 1);
    ASSERT_NE(q, nullptr);
    // The ring takes 1024 bytes from 0x100000, and the two half-words right behind it are zeroed
    // before the engine is switched on. 0x1602 and 0x1600 together read 0x00100000, the ring's
    // place in video memory. Both pointers are zero before 0x160c is written, so the queue does
    // not start on leftover values.
    const Log want = {
        "W16 v100400=0000", "W16 v100402=0000",
        // engine 2 on
        "r16 0030", "w16 0030=0001", "r16 001e", "w16 001e=0020", "r16 0202", "w16 0202=0080",
        // engine 2 reset pulse
        "r16 001e", "w16 001e=2020", "sleep 1000", "r16 001e", "w16 001e=0020", "sleep 1000",
        // queue registers, control last
        "w16 1600=0000", "w16 1602=0010", "w16 1604=0000", "w16 1608=0000", "w16 1606=0000",
        "w16 1610=0000", "w16 160e=0000", "w16 160c=1580"};
    EXPECT_EQ(chip.log, want);
    EXPECT_EQ(q->mode, 1);
    EXPECT_EQ(q->staging_size, 1024u);
    EXPECT_EQ(q->staging_used, 0);
    EXPECT_EQ(q->ring_size, 1024);
    EXPECT_EQ(q->read_cache, 0u);
    EXPECT_EQ(q->write_index, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q->ring), reinterpret_cast<uintptr_t>(glamo_fb) + 0x100000);

    chip.log.clear();
    glamo_dma_destroy_on(chip, q);
    // The engine is reset while it is still on, since a reset of a disabled engine does nothing,
    // and is disabled after that. 0x0030 is not touched, because engine 2 uses only the common bit
    // there.
    const Log gone = {"r16 001e", "w16 001e=2020", "sleep 1000", "r16 001e", "w16 001e=0020",
                      "sleep 1000", "r16 001e", "w16 001e=0000", "r16 0202", "w16 0202=0000"};
    EXPECT_EQ(chip.log, gone);
    EXPECT_EQ(chip.reg(0x0030), 0x0001);
    EXPECT_EQ(glamo_engine_state[2], 0u);
    EXPECT_EQ(chip.releases, chip.allocs);
}

TEST_F(Glamo, DirectQueueTouchesNoRegister)
{
    // Of the modes tried, only 1 makes a ring; these three write packets straight to registers.
    // Waiting succeeds at once although the status register is zero, and the dump prints nothing.
    // The two releases are the record and its staging buffer.
    for (int32_t mode : {0, 2, -1}) {
        FakeChip chip;
        glamo_dma_queue* q = glamo_dma_new_on(chip, mode);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(glamo_dma_wait_on(chip, q, 2), 0);
        glamo_dma_dump_on(chip, q);
        glamo_dma_destroy_on(chip, q);
        EXPECT_TRUE(chip.log.empty());
        EXPECT_EQ(chip.text(), "");
        EXPECT_EQ(chip.releases, 2);
    }
}

TEST_F(Glamo, QueueAllocationFailures)
{
    // First the record, then its staging buffer.
    for (int fail : {0, 1}) {
        // The empty log shows that both allocations come before the first access to the chip, so a
        // failure leaves no engine on and no register to restore. When the record itself is
        // refused there is nothing to give back.
        for (int32_t mode : {1, 0}) {
            FakeChip chip;
            chip.fail_alloc = fail;
            EXPECT_EQ(glamo_dma_new_on(chip, mode), nullptr);
            EXPECT_TRUE(chip.log.empty());
            EXPECT_EQ(chip.releases, fail);   // the record goes back when the buffer fails
            EXPECT_EQ(glamo_engine_state[2], 0u);
        }
    }
}

// Stages `words` half-words (values base, base+1, ...) and flushes.
void stage_and_flush(FakeChip& chip, glamo_dma_queue* q, int words, uint16_t base)
{
    // staging_used counts bytes while staging is indexed in half-words, hence the halving here and
    // the doubling below. The buffer holds 512 half-words and this helper does not check, so
    // callers must stay within that.
    for (int i = 0; i < words; ++i)
        q->staging[q->staging_used / 2 + i] = static_cast<uint16_t>(base + i);
    q->staging_used += 2 * words;
    glamo_dma_flush_on(chip, q);
}

TEST_F(Glamo, RingFlushFourWords)
{
    FakeChip chip;
    glamo_dma_queue* q = glamo_dma_new_on(chip, 1);
    chip.log.clear();
    stage_and_flush(chip, q, 4, 0xa0);
    // The data goes into the ring before the write pointer moves, so the chip is not sent after
    // words that are not there yet. The high half of the pointer is written before the low half.
    // Four half-words are eight bytes, hence 0x0008, and one sleep ends the flush.
    const Log want = {"W16 v100000=00a0", "W16 v100002=00a1", "W16 v100004=00a2",
                      "W16 v100006=00a3", "w16 1608=0000",    "w16 1606=0008",
                      "sleep 1000"};
    EXPECT_EQ(chip.log, want);
    EXPECT_EQ(q->staging_used, 0);
    EXPECT_EQ(q->write_index, 4);
    glamo_dma_destroy_on(chip, q);
}

TEST_F(Glamo, RingFlushArithmetic)
{
    // The ring has 512 slots of one half-word, and the write pointer is the index in bytes. After
    // a full lap the index stays at 512 and returns to 0 only when another word is stored. With
    // 500 and then 20 words, twelve fill slots 500 to 511 and eight go to slots 0 to 7, which
    // leaves index 8 and pointer 0x0010.
    struct Case {
        const char* name;
        std::vector<int> flushes;   // half-words staged per flush
        int write_index;
        uint16_t wp_lo, wp_hi;
        uint32_t last_slot;         // slot of the last word
    } cases[] = {
        {"one packet", {4}, 4, 0x0008, 0, 3},
        {"one full buffer is one lap", {512}, 512, 0x0400, 0, 511},
        {"a lap in packets", std::vector<int>(128, 4), 512, 0x0400, 0, 511},
        {"wraps before the next store", {512, 1}, 1, 0x0002, 0, 0},
        {"wraps inside a flush", {500, 20}, 8, 0x0010, 0, 7},
        {"two laps", {512, 512}, 512, 0x0400, 0, 511},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChip chip;
        glamo_dma_queue* q = glamo_dma_new_on(chip, 1);
        uint16_t next = 1;
        int flushes = 0;
        for (int n : c.flushes) {
            stage_and_flush(chip, q, n, next);
            // Values run on from one flush to the next, so the last word stored is next - 1 and an
            // older word left in a slot cannot pass for it.
            next = static_cast<uint16_t>(next + n);
            ++flushes;
        }
        EXPECT_EQ(q->write_index, c.write_index);
        EXPECT_EQ(chip.reg(0x1606), c.wp_lo);
        EXPECT_EQ(chip.reg(0x1608), c.wp_hi);
        EXPECT_EQ(chip.vram16(0x100000 + 2 * c.last_slot), static_cast<uint16_t>(next - 1));
        // Nothing past the ring but the two words set at creation.
        EXPECT_EQ(chip.vram16(0x100400), 0);
        EXPECT_EQ(chip.vram16(0x100402), 0);
        // Two of the sleeps belong to the reset when the queue was made; each flush adds one.
        EXPECT_EQ(std::count(chip.log.begin(), chip.log.end(), "sleep 1000"), 2 + flushes);
        // Also switches engine 2 off. Its state is global, so otherwise the next round's new chip
        // would never have the engine enabled.
        glamo_dma_destroy_on(chip, q);
    }
}

TEST_F(Glamo, RingFlushWithNothingWholeStaged)
{
    // Sets the byte count by hand, to values that staging whole half-words cannot give. Nine bytes
    // are four words and one byte left over; 4000 exceeds the buffer's 1024 bytes and is held to
    // 512 words.
    struct Case {
        int32_t used;
        int32_t used_after;
        size_t words_written;
    } cases[] = {
        {0, 0, 0},        // empty: no access, no sleep
        {1, 1, 0},        // a lone byte stays staged
        {9, 0, 4},        // the odd last byte is dropped
        {4000, 0, 512},   // never read past the buffer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.used);
        FakeChip chip;
        glamo_dma_queue* q = glamo_dma_new_on(chip, 1);
        chip.log.clear();
        q->staging_used = c.used;
        glamo_dma_flush_on(chip, q);
        EXPECT_EQ(q->staging_used, c.used_after);
        // The three entries besides the words are the two halves of the write pointer and the
        // sleep. With no whole word to write, even these must be absent.
        EXPECT_EQ(chip.log.size(), c.words_written ? c.words_written + 3 : 0);
        glamo_dma_destroy_on(chip, q);
    }
}

TEST_F(Glamo, DirectModePackets)
{
    // A packet is an offset and a value. With 0x8000 set in the offset it is a burst: a count,
    // then that many values for consecutive registers, so 0x9600 starts at 0x1600. Bursts are
    // padded to an even number of words; without skipping the filler after three values, 0xdead
    // would be taken for the next offset. 0x2400 is the length of the register window and so the
    // first offset outside it. A refused packet does not stop those after it.
    struct Case {
        const char* name;
        std::vector<uint16_t> words;
        Log writes;
    } cases[] = {
        {"single", {0x0200, 0x1234}, {"w16 0200=1234"}},
        {"two singles", {0x0030, 0x0001, 0x1612, 0x0007}, {"w16 0030=0001", "w16 1612=0007"}},
        {"burst", {0x9600, 2, 0xaaaa, 0xbbbb}, {"w16 1600=aaaa", "w16 1602=bbbb"}},
        {"odd burst skips its filler",
         {0x8100, 3, 1, 2, 3, 0xdead, 0x0040, 4},
         {"w16 0100=0001", "w16 0102=0002", "w16 0104=0003", "w16 0040=0004"}},
        {"empty burst", {0x8010, 0, 0x0020, 5}, {"w16 0020=0005"}},
        {"burst stops at the end of what is staged", {0x8010, 5, 1, 2}, {"w16 0010=0001", "w16 0012=0002"}},
        {"outside the window, or odd: not written",
         {0x2400, 1, 0x7ffe, 2, 0x0031, 3, 0x9ffe, 2, 4, 5},
         {"w16 1ffe=0004", "w16 2000=0005"}},
        {"half a packet is left alone", {0x0010, 1, 0x0020}, {"w16 0010=0001"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChip chip;
        glamo_dma_queue* q = glamo_dma_new_on(chip, 0);
        for (size_t i = 0; i < c.words.size(); ++i)
            q->staging[i] = c.words[i];
        q->staging_used = static_cast<int32_t>(2 * c.words.size());
        glamo_dma_flush_on(chip, q);
        EXPECT_EQ(chip.log, c.writes);   // no sleep, no queue register
        EXPECT_EQ(q->staging_used, 0);
        glamo_dma_destroy_on(chip, q);
    }
}

TEST_F(Glamo, WaitKinds)
{
    // Kind 0 needs both of the bits in 0x0003, so 0x0001 alone is not enough. Kinds 1 and 2
    // succeed on 0x0004. Further bits that are set do no harm, as 0x0007 shows.
    struct Case {
        unsigned kind;
        uint16_t status;
        int result;
    } cases[] = {
        {0, 0x0003, 0}, {0, 0x0007, 0},  {0, 0x0001, -1}, {0, 0x0004, -1},
        {1, 0x0004, 0}, {1, 0x0003, -1}, {2, 0x0004, 0},  {2, 0x0007, 0},
        {2, 0x0003, -1}, {2, 0x0000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " status " + hex4(c.status));
        FakeChip chip;
        glamo_dma_queue* q = glamo_dma_new_on(chip, 1);
        chip.reg(0x1612) = c.status;
        // Without a step the clock would stand still and the failing rows would poll for ever. 50
        // ms is small against the one second limit, so the end can be checked to within 100 ms.
        chip.clock_step = 50000;   // 50 ms per look at the clock
        chip.status_reads = 0;
        EXPECT_EQ(glamo_dma_wait_on(chip, q, c.kind), c.result);
        if (c.result == 0) {
            EXPECT_EQ(chip.status_reads, 1);
        } else {
            // Gave up after a second of the clock, polling hard in between.
            EXPECT_GE(chip.now, 1000000u);
            EXPECT_LE(chip.now, 1100000u);
            // One look at the clock starts the wait, and another follows after each round of 256
            // status reads, so there is one round fewer than there are looks.
            EXPECT_EQ(chip.status_reads, (chip.clock_reads - 1) * 256);
        }
        glamo_dma_destroy_on(chip, q);
    }
}

TEST_F(Glamo, WaitOfAnUnknownKindReadsNothing)
{
    FakeChip chip;
    glamo_dma_queue* q = glamo_dma_new_on(chip, 1);
    // Every status bit is set, so any kind of wait that looked at the register would succeed. The
    // -1 must therefore come from the kind alone.
    chip.reg(0x1612) = 0xffff;
    chip.log.clear();
    EXPECT_EQ(glamo_dma_wait_on(chip, q, 3), -1);
    EXPECT_TRUE(chip.log.empty());
    glamo_dma_destroy_on(chip, q);
}

TEST_F(Glamo, WaitSeesTheChipGoIdle)
{
    // A status that changes between polls: the poll reads the register anew.
    struct SlowChip : FakeChip {
        // This is no virtual function: it hides the one in FakeChip and is reached because the
        // code under test is handed the object as a SlowChip. The status changes just before the
        // 1000th load is answered, so that same load already sees it.
        uint16_t load16(const volatile uint16_t* p)
        {
            if (++polls == 1000)
                reg(0x1612) = 0x0004;
            return FakeChip::load16(p);
        }
        int polls = 0;
    } chip;
    glamo_dma_queue* q = glamo_dma_new_on(chip, 1);
    // Making the queue loads registers too, and polls counts every 16-bit load, so it has to start
    // again here. The clock stands still in this test, so the wait cannot time out across its
    // several rounds of 256.
    chip.polls = 0;
    chip.status_reads = 0;
    EXPECT_EQ(glamo_dma_wait_on(chip, q, 2), 0);
    EXPECT_EQ(chip.status_reads, 1000);
    glamo_dma_destroy_on(chip, q);
}

TEST_F(Glamo, QueueDump)
{
    FakeChip chip;
    glamo_dma_queue* q = glamo_dma_new_on(chip, 1);
    // The dump covers ten registers from 0x1600, then the pointers, then sixteen half-words of the
    // ring. The values that are not zero are the ones written when the queue was made.
    std::string regs = "reg       val\n"
                       "0x001600: 0x0000\n0x001602: 0x0010\n0x001604: 0x0000\n0x001606: 0x0000\n"
                       "0x001608: 0x0000\n0x00160a: 0x0000\n0x00160c: 0x1580\n0x00160e: 0x0000\n"
                       "0x001610: 0x0000\n0x001612: 0x0000\n";
    std::string zeros;
    for (int i = 0; i < 16; ++i)
        zeros += std::string("0x0000") + (i == 15 ? "\n" : " ");
    glamo_dma_dump_on(chip, q);
    EXPECT_EQ(chip.text(), regs + "w 0x0, r 0x0\n" + zeros);

    stage_and_flush(chip, q, 3, 0x11);
    // The output only grows, so the first dump is cut off by its length before the second is
    // looked at.
    std::string before = chip.text();
    glamo_dma_dump_on(chip, q);
    std::string dump = chip.text().substr(before.size());
    EXPECT_NE(dump.find("0x001606: 0x0006\n"), std::string::npos);
    // Three half-words give a write pointer of 6, as it is shown in bytes. They stand at the start
    // of the ring, followed by a slot not yet used.
    EXPECT_NE(dump.find("\nw 0x6, r 0x0\n0x0011 0x0012 0x0013 0x0000 "), std::string::npos);
    glamo_dma_destroy_on(chip, q);
}

// ---- the GRAPHICS test over the fake chip ---------------------------------------

TEST_F(Glamo, GraphicsPassesOnAGoodChip)
{
    FakeChip chip;
    // Idle from the start, so every wait of the test succeeds at its first look.
    chip.reg(0x1612) = 0x0007;
    graphics_run(chip);
    EXPECT_EQ(chip.text(), "[GRAPHICS] VRAM => ok\n[GRAPHICS] CMDQ => ok\n");
    EXPECT_EQ(chip.byte_stores, 0x100000u);
    EXPECT_EQ(chip.byte_loads, 0x100000u);
    // A hundred rounds of four half-words are 800 bytes, 0x0320. That is less than the ring's 1024
    // bytes, so the pointer does not wrap, and it is read back once a round.
    EXPECT_EQ(chip.reg(0x1606), 0x0320);
    EXPECT_EQ(chip.wp_reads, 100);
    EXPECT_EQ(chip.log.front(), "os_init");
    EXPECT_EQ(chip.log.back(), "os_finish");
    // A hundred flushes, plus two sleeps for the reset when the queue is made and two when it is
    // destroyed.
    EXPECT_EQ(std::count(chip.log.begin(), chip.log.end(), "sleep 1000"), 100 + 4);
    EXPECT_EQ(glamo_engine_state[2], 0u);
    EXPECT_EQ(chip.releases, chip.allocs);
    // The pattern stays where the ring and its two words did not overwrite it.
    EXPECT_EQ(chip.vram8(0x100401 + 4), 0x05);
    // Each byte was given the low eight bits of its own offset: 0x1fffff holds 0xff, and 0x100000
    // + 800 = 0x100320 holds 0x20.
    EXPECT_EQ(chip.vram8(0x1fffff), 0xff);
    EXPECT_EQ(chip.vram8(0x100000 + 800), 0x20);   // first slot past the 400 used
}

TEST_F(Glamo, GraphicsVramStopsAtTheFirstWrongByte)
{
    FakeChip chip;
    // Byte accesses are logged only because this run stops after four of them; a full pass would
    // add two million entries.
    chip.log_bytes = true;
    chip.bad_byte_at = 0x100003;
    graphics_run(chip);
    EXPECT_EQ(chip.text(), "[GRAPHICS] VRAM => fail\n");
    const Log want = {"os_init",         "W8 v100000=0000", "R8 v100000", "W8 v100001=0001",
                      "R8 v100001",      "W8 v100002=0002", "R8 v100002", "W8 v100003=0003",
                      "R8 v100003",      "os_finish"};
    EXPECT_EQ(chip.log, want);   // each byte read right after its own write

    // Takes over the global windows from the first chip, which is not accessed again. The wrong
    // byte is the last but one, so 0xfffff bytes are stored and the final one keeps its zero.
    FakeChip late;
    late.bad_byte_at = 0x1ffffe;
    graphics_run(late);
    EXPECT_EQ(late.text(), "[GRAPHICS] VRAM => fail\n");
    EXPECT_EQ(late.byte_stores, 0xfffffu);
    EXPECT_TRUE(late.reg_log().empty());   // no queue
    EXPECT_EQ(late.vram8(0x1fffff), 0);
}

TEST_F(Glamo, GraphicsCommandQueueFailures)
{
    // The final pointer tells how far a run came: 37 rounds of eight bytes are 296, or 0x0128. The
    // pointer is read back before the wait, so a chip that never goes idle still has one such
    // read. Destroying the queue leaves 0x1606 as it was, which is why it can be checked
    // afterwards.
    struct Case {
        const char* name;
        uint16_t status;
        int wrong_wp_read;
        int fail_alloc;
        int wp_reads;           // iterations that got as far as the read-back
        uint16_t final_wp;
        bool queue_made;
    } cases[] = {
        {"write pointer reads back wrong", 0x0007, 36, -1, 37, 0x0128, true},
        {"write pointer wrong at once", 0x0007, 0, -1, 1, 0x0008, true},
        {"chip never idle", 0x0003, -1, -1, 1, 0x0008, true},
        {"no record", 0x0007, -1, 0, 0, 0x0000, false},
        {"no staging buffer", 0x0007, -1, 1, 0, 0x0000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChip chip;
        chip.reg(0x1612) = c.status;
        chip.wrong_wp_read = c.wrong_wp_read;
        chip.fail_alloc = c.fail_alloc;
        // Needed for the row whose status lacks 0x0004: its wait ends only when the clock moves.
        chip.clock_step = 100000;
        graphics_run(chip);
        EXPECT_EQ(chip.text(), "[GRAPHICS] VRAM => ok\n[GRAPHICS] CMDQ => fail\n");
        EXPECT_EQ(chip.wp_reads, c.wp_reads);
        EXPECT_EQ(chip.reg(0x1606), c.final_wp);
        EXPECT_EQ(chip.log.back(), "os_finish");
        // The code leaves at different points in these rows, and each way out must release the
        // mapping exactly once.
        EXPECT_EQ(std::count(chip.log.begin(), chip.log.end(), "os_finish"), 1);
        // Destroyed: engine 2 reset and off, the common bit kept.
        EXPECT_EQ(glamo_engine_state[2], 0u);
        EXPECT_EQ(chip.reg(0x001e), 0x0000);
        EXPECT_EQ(chip.reg(0x0030), c.queue_made ? 0x0001 : 0x0000);
        // With one allocation refused, its 0-based number equals the count of those that succeeded
        // before it, and just these have to come back.
        EXPECT_EQ(chip.releases, c.fail_alloc < 0 ? chip.allocs : c.fail_alloc);
    }
}

// ---- mapping -------------------------------------------------------------------

struct Exit {
    // The text given to fail(), carried by the exception that takes the place of ending the
    // process.
    std::string message;
};

// Plays the system calls of the mapping code and logs each one. The name given to the constructor
// selects the single call that fails; an empty name lets all succeed.
class FakeSys {
public:
    explicit FakeSys(const std::string& failing) : failing_(failing) {}

    int open(const char* path, int flags)
    {
        // Any flags other than these two leave a "?" in the log, so the comparison with the
        // expected log fails.
        log.push_back(std::string("open ") + path + (flags == (O_RDWR | O_SYNC) ? " rdwr|sync" : " ?"));
        std::string what = std::string("open ") + path;
        if (what == failing_)
            return -1;
        return std::string(path) == "/dev/fb0" ? 3 : 4;
    }
    int fscreeninfo(int fd, fb_fix_screeninfo* fix)
    {
        log.push_back("fscreeninfo " + std::to_string(fd));
        if (failing_ == "fscreeninfo")
            return -1;
        // The mapping code takes the frame buffer's place from here, as the 0x8800000 in the
        // expected log shows. The length is deliberately not the one that gets mapped, so a test
        // can tell which of the two was used.
        fix->smem_start = 0x08800000;
        fix->smem_len = 614400;
        fix->line_length = 960;
        return 0;
    }
    void* map(size_t length, int fd, off_t offset)
    {
        char b[64];
        std::snprintf(b, sizeof b, "map 0x%zx fd %d at 0x%lx", length, fd, static_cast<long>(offset));
        log.push_back(b);
        // The two mappings are told apart by their offset. What is returned is a small array
        // whatever length was asked for, which is enough because nothing reads or writes through
        // it here.
        bool regs = offset == 0x08000000;
        if (failing_ == (regs ? "map mmio" : "map fb"))
            return MAP_FAILED;
        return regs ? static_cast<void*>(mmio_) : static_cast<void*>(fb_);
    }
    void unmap(volatile void* p, size_t length)
    {
        char b[64];
        std::snprintf(b, sizeof b, "unmap %s 0x%zx", p == mmio_ ? "mmio" : p == fb_ ? "fb" : "?", length);
        log.push_back(b);
    }
    void close(int fd) { log.push_back("close " + std::to_string(fd)); }
    // The caller counts on this not returning, so it must throw; the log entry comes first to show
    // what had been released by then.
    [[noreturn]] void fail(const char* message)
    {
        log.push_back(std::string("exit: ") + message);
        throw Exit{message};
    }

    Log log;

private:
    std::string failing_;
    alignas(8) unsigned char mmio_[16] = {};
    alignas(8) unsigned char fb_[16] = {};
};

TEST(GlamoOs, MappingFailuresReleaseWhatTheyShould)
{
    // Releases stand before the exit entry in each row because nothing runs after fail(). If the
    // register window cannot be mapped, the frame buffer mapping already made is undone first, and
    // then /dev/mem is closed.
    const Log opened = {"open /dev/fb0 rdwr|sync", "fscreeninfo 3"};
    struct Case {
        const char* failing;
        Log tail;   // after the common start
    } cases[] = {
        {"open /dev/fb0", {"exit: error open fb0"}},
        {"fscreeninfo", {"close 3", "exit: error FBIOGET_FSCREENINFO"}},
        {"open /dev/mem", {"open /dev/mem rdwr|sync", "exit: error open mem"}},
        {"map fb",
         {"open /dev/mem rdwr|sync", "map 0x800000 fd 4 at 0x8800000", "close 4", "exit: error mmap fb"}},
        {"map mmio",
         {"open /dev/mem rdwr|sync", "map 0x800000 fd 4 at 0x8800000", "map 0x2400 fd 4 at 0x8000000",
          "unmap fb 0x800000", "close 4", "exit: error mmap mmio"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeSys sys(c.failing);
        glamo_os_files files;
        EXPECT_THROW(glamo_os_init_on(sys, files), Exit);
        Log want;
        // The one failure that comes before the screen information is asked for, so its log has a
        // shorter start.
        if (std::string(c.failing) == "open /dev/fb0")
            want = {"open /dev/fb0 rdwr|sync"};
        else
            want = opened;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(sys.log, want);
    }
}

TEST(GlamoOs, MapsBothWindowsAndReleasesInOrder)
{
    FakeSys sys("");
    glamo_os_files files;
    glamo_os_init_on(sys, files);
    EXPECT_EQ(glamo_pitch, 960);
    EXPECT_EQ(files.fix.smem_len, 0x800000u);   // not the driver's 614400
    EXPECT_NE(glamo_mmio, nullptr);
    EXPECT_NE(glamo_fb, nullptr);
    sys.log.clear();
    glamo_os_finish_on(sys, files);
    // The windows are unmapped in the reverse order of mapping, and the two files are closed last.
    const Log want = {"unmap mmio 0x2400", "unmap fb 0x800000", "close 3", "close 4"};
    EXPECT_EQ(sys.log, want);
    // The globals point into sys, which ends with this test, so they are cleared for whatever runs
    // next.
    glamo_mmio = nullptr;
    glamo_fb = nullptr;
    glamo_pitch = 0;
}

} // namespace
