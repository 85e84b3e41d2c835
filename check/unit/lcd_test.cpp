// Pixel packing and the screen fill of the LCD test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "probes/lcd.h"

namespace {

// Starts from a zeroed struct, so msb_right is 0 unless a test sets it.
fb_bitfield field(unsigned offset, unsigned length)
{
    fb_bitfield f{};
    f.offset = offset;
    f.length = length;
    return f;
}

struct PixelCase {
    const char* what;
    fb_bitfield red, green, blue;
    // Intensities span the full 16 bits whatever the field length; a field of n bits takes the top
    // n of them.
    uint16_t r, g, b;
    uint32_t want;
};

TEST(MakePixel, PacksTheTopBitsOfEachIntensityIntoItsField)
{
    const fb_bitfield r565 = field(11, 5), g565 = field(5, 6), b565 = field(0, 5);
    const fb_bitfield r888 = field(16, 8), g888 = field(8, 8), b888 = field(0, 8);
    // Each channel is shifted down to its field length and then up to its offset. For "888 mixed",
    // 0x1234 gives 0x12 at bit 16, 0x5678 gives 0x56 at bit 8 and 0x9ABC gives 0x9A at bit 0. In
    // 565, 0x07FF lies wholly below the top 5 bits and becomes 0. Lengths above 16 and offsets
    // above 31 drop only their own channel, the others still count.
    const PixelCase cases[] = {
        {"565 red", r565, g565, b565, 0xFFFF, 0, 0, 0xF800},
        {"565 green", r565, g565, b565, 0, 0xFFFF, 0, 0x07E0},
        {"565 blue", r565, g565, b565, 0, 0, 0xFFFF, 0x001F},
        {"565 white", r565, g565, b565, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
        {"565 top bits only", r565, g565, b565, 0x8000, 0x8000, 0x8000, 0x8410},
        {"565 below resolution", r565, g565, b565, 0x07FF, 0x03FF, 0x07FF, 0},
        {"888 red", r888, g888, b888, 0xFFFF, 0, 0, 0xFF0000},
        {"888 green", r888, g888, b888, 0, 0xFFFF, 0, 0xFF00},
        {"888 blue", r888, g888, b888, 0, 0, 0xFFFF, 0xFF},
        {"888 mixed", r888, g888, b888, 0x1234, 0x5678, 0x9ABC, 0x12569A},
        {"length 16 at 16", field(16, 16), field(0, 0), field(0, 0), 0xABCD, 0xFFFF, 0xFFFF,
         0xABCD0000},
        {"length 0 gives nothing", field(0, 0), field(8, 0), field(16, 0), 0xFFFF, 0xFFFF,
         0xFFFF, 0},
        {"length 17 contributes 0", field(0, 17), g565, b565, 0xFFFF, 0, 0xFFFF, 0x001F},
        {"length 32 contributes 0", r565, field(0, 32), b565, 0, 0xFFFF, 0, 0},
        {"offset 32 contributes 0", field(32, 5), g565, b565, 0xFFFF, 0xFFFF, 0, 0x07E0},
        {"offset 40 contributes 0", r565, g565, field(40, 5), 0, 0, 0xFFFF, 0},
        {"offset 31 keeps the low bit", field(31, 1), field(0, 0), field(0, 0), 0xFFFF, 0, 0,
         0x80000000},
        {"offset 30 drops what passes bit 31", field(30, 8), field(0, 0), field(0, 0), 0xFFFF,
         0, 0, 0xC0000000},
    };
    for (const auto& c : cases) {
        fb_screen screen{};
        screen.var.red = c.red;
        screen.var.green = c.green;
        screen.var.blue = c.blue;
        EXPECT_EQ(make_pixel(&screen, c.r, c.g, c.b), c.want) << c.what;
    }
}

TEST(MakePixel, IgnoresTransparencyAndMsbRight)
{
    fb_screen screen{};
    screen.var.red = field(11, 5);
    screen.var.green = field(5, 6);
    screen.var.blue = field(0, 5);
    screen.var.blue.msb_right = 1;
    // A field at bits 16 to 23 that would show up in the result if transparency were filled in.
    screen.var.transp = field(16, 8);
    EXPECT_EQ(make_pixel(&screen, 0, 0, 0xFFFF), 0x001Fu);
}

// A fill case: the screen's geometry and the memory after the fill, one
// character per byte: 'p' a byte of a stored pixel, '.' a byte left as it
// was.  The memory is mapped (smem_len) up to '|'; the bytes after it are
// outside the mapping and must stay as they were.
struct FillCase {
    const char* what;
    int width, height, line_length, bytes_per_pixel;
    const char* memory;
};

TEST(FillScreen, StoresTwoBytesPerVisiblePixelRowByRow)
{
    // In "row cut in the middle" each row takes 6 bytes and 9 are mapped. Row 0 fills bytes 0 to
    // 5, row 1 starts at 6 and has 3 bytes left, which holds one whole pixel; byte 8 stays as it
    // was. With a line length of 5, rows start at 0, 5 and 10, so pixels may sit at odd addresses.
    const FillCase cases[] = {
        {"rows without padding", 2, 2, 4, 2, "pppppppp|.."},
        {"padding after each row untouched", 2, 2, 6, 2, "pppp..pppp....|.."},
        {"rows below the visible area untouched", 1, 2, 2, 2, "pppp....|"},
        {"odd line length (unaligned rows)", 2, 3, 5, 2, "pppp.pppp.pppp.|.."},
        {"4 bytes per pixel: nothing", 2, 2, 8, 4, "................|"},
        {"3 bytes per pixel: nothing", 2, 2, 6, 3, "............|"},
        {"1 byte per pixel: nothing", 2, 2, 2, 1, "....|"},
        {"no width", 0, 2, 4, 2, "........|"},
        {"no height", 2, 0, 4, 2, "........|"},
        // The mapping is shorter than the visible area: what lies outside
        // is left out, whole pixels only.
        {"rows past the mapping clipped", 2, 4, 4, 2, "pppppppp|........"},
        {"row cut in the middle", 3, 2, 6, 2, "pppppppp.|......"},
        {"one odd byte left over", 1, 2, 2, 2, "pp.|...."},
        {"row longer than the mapping", 8, 1, 16, 2, "pppppp|.........."},
        {"nothing mapped", 2, 2, 4, 2, "|........"},
        {"line length beyond int: first row only", 2, 3, -4, 2, "pppp....|"},
    };
    const uint32_t pixel = 0xABCD1234;   // only the low half may reach memory
    const uint16_t low = 0x1234;
    unsigned char stored[2];
    std::memcpy(stored, &low, 2);   // the processor's byte order
    for (const auto& c : cases) {
        std::string layout = c.memory;
        // The marker's position is the mapped size. Once it is erased, each character's index
        // equals its byte offset in memory.
        size_t mapped = layout.find('|');
        layout.erase(mapped, 1);
        // The extra byte gives every case at least one guard byte behind the layout, and a
        // non-empty buffer. 0xA5 occurs in neither byte of the stored pixel, so any stray write
        // shows.
        std::vector<unsigned char> memory(layout.size() + 1, 0xA5);

        fb_screen screen{};
        screen.map = memory.data();
        screen.width = c.width;
        screen.height = c.height;
        screen.line_length = c.line_length;
        screen.bytes_per_pixel = c.bytes_per_pixel;
        // Only this length tells fill_screen where to stop; the buffer really goes on behind it,
        // so an overrun lands in guard bytes and is seen by the comparison.
        screen.fix.smem_len = static_cast<uint32_t>(mapped);
        fill_screen(&screen, pixel);

        std::vector<unsigned char> want(memory.size(), 0xA5);
        // A 'p' stands for the first byte of a pixel and consumes the next character too, so they
        // have to come in pairs in the layouts.
        for (size_t i = 0; i < layout.size();) {
            if (layout[i] == 'p') {
                want[i] = stored[0];
                want[i + 1] = stored[1];
                i += 2;
            } else {
                ++i;
            }
        }
        // Compares the whole buffer, so missing pixels, touched padding and writes past the
        // mapping all fail here.
        EXPECT_EQ(memory, want) << c.what;
    }
}

} // namespace
