// boardsim --snapshots: the pictures the simulated frame buffer showed,
// saved as PNG files and read back with libpng.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e.h"
#include "snapshots.h"

namespace {

std::string temp_dir()
{
    char tmpl[] = "/tmp/boardsim-shots-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// The colour every pixel of a PNG has, or "mixed"/"unreadable".
std::string colour_of(const std::string& path, unsigned* width, unsigned* height)
{
    std::vector<uint8_t> rgb;
    try {
        rgb = sim::read_png(path, width, height);
    } catch (const std::exception& e) {
        return std::string("unreadable: ") + e.what();
    }
    for (size_t i = 3; i < rgb.size(); ++i)
        if (rgb[i] != rgb[i % 3])
            return "mixed";
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return text;
}

// ---- boardsim --snapshots on the LCD test -------------------------------

struct ShotCase {
    const char* scenario;
    std::vector<std::string> colours;   // of LCD-1.png, LCD-2.png, ...
};

void PrintTo(const ShotCase& c, std::ostream* os)
{
    *os << c.scenario;
}

const ShotCase shot_cases[] = {
    // Red, green and blue, each a whole 480x640 screen.
    {"healthy", {"ff0000", "00ff00", "0000ff"}},
    // Rows padded to 1024 bytes: the padding is not part of the picture.
    {"lcd-fb-padded", {"ff0000", "00ff00", "0000ff"}},
    // The test writes no pixel of a 32-bit screen: it never changes.
    {"lcd-fb-32bpp", {}},
};

class Snapshots : public ::testing::TestWithParam<ShotCase> {};

TEST_P(Snapshots, SavesEachColourOfTheLcdTestInOrder)
{
    const ShotCase& c = GetParam();
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string cmd = std::string("'") + BOARDSIM_EXE + "' --scenario " + c.scenario +
                      " --snapshots " + dir + "/shots LCD >" + dir + "/out 2>" + dir + "/err";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << cmd;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Standard output is the station's: the test's lines only.
    EXPECT_EQ(slurp(dir + "/out"), e2e::framed("LCD", "[LCD] show red\n[LCD] show green\n"
                                                      "[LCD] show blue\n"));
    std::string names;
    for (size_t i = 1; i <= c.colours.size(); ++i) {
        std::string png = dir + "/shots/LCD-" + std::to_string(i) + ".png";
        names += "boardsim: snapshot " + png + "\n";
        unsigned w = 0, h = 0;
        EXPECT_EQ(colour_of(png, &w, &h), c.colours[i - 1]) << png;
        EXPECT_EQ(w, 480u);
        EXPECT_EQ(h, 640u);
    }
    EXPECT_EQ(slurp(dir + "/err"), names);
    EXPECT_FALSE(exists(dir + "/shots/LCD-" + std::to_string(c.colours.size() + 1) + ".png"));
    std::system(("rm -rf '" + dir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Boardsim, Snapshots, ::testing::ValuesIn(shot_cases), e2e::ByScenario());

// A link planted where a picture goes is replaced, never followed: its
// target keeps its bytes, and the picture is a file of its own.
TEST(SnapshotFiles, PlantedLinkIsReplacedNotFollowed)
{
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir((dir + "/shots").c_str(), 0755), 0);
    std::ofstream(dir + "/target") << "precious";
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/shots/LCD-1.png").c_str()), 0);
    std::string cmd = std::string("'") + BOARDSIM_EXE + "' --snapshots " + dir + "/shots LCD >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(dir + "/target"), "precious");
    struct stat st{};
    ASSERT_EQ(lstat((dir + "/shots/LCD-1.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unsigned w = 0, h = 0;
    EXPECT_EQ(colour_of(dir + "/shots/LCD-1.png", &w, &h), "ff0000");
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A directory no picture can be written to is refused before the test
// runs, in one line, with a failing status.
TEST(SnapshotFiles, UnwritableDirectoryIsRefusedBeforeTheRun)
{
    std::string dir = temp_dir();
    std::string cmd = std::string("'") + BOARDSIM_EXE + "' --snapshots /proc LCD >" + dir + "/out 2>" + dir + "/err";
    int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(slurp(dir + "/out"), "");
    EXPECT_EQ(slurp(dir + "/err"), "boardsim: cannot write in /proc: No such file or directory\n");
    std::system(("rm -rf '" + dir + "'").c_str());
}

// ---- when a picture counts as finished --------------------------------

// A 4x2 RGB565 screen with padded rows whose memory the test writes itself,
// standing in for a program.
class Screen {
public:
    Screen()
        : board_(sim::parse_scenario("node /dev/fb0 framebuffer xres=4 yres=2 bpp=16 "
                                     "line_length=10 layout=rgb565\n")),
          host_(board_.host_path("/dev/fb0"))
    {
    }
    sim::Board& board() { return board_; }
    // Pixels from the first one on, row after row, each RGB565.
    void paint(const std::vector<uint16_t>& pixels)
    {
        int fd = open(host_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < pixels.size(); ++i) {
            unsigned char b[2] = {static_cast<unsigned char>(pixels[i]),
                                  static_cast<unsigned char>(pixels[i] >> 8)};
            off_t at = static_cast<off_t>((i / 4) * 10 + (i % 4) * 2);
            ASSERT_EQ(pwrite(fd, b, 2, at), 2);
        }
        close(fd);
    }

private:
    sim::Board board_;
    std::string host_;
};

const uint16_t red = 0xF800, green = 0x07E0, blue = 0x001F;

std::vector<std::string> colours(const std::vector<std::string>& files)
{
    std::vector<std::string> out;
    for (const auto& f : files) {
        unsigned w = 0, h = 0;
        out.push_back(colour_of(f, &w, &h));
    }
    return out;
}

// With a window no picture stands still through, only the program moving on
// (a VT or mode change, its end) finishes a picture: a half-painted screen
// that is painted over before that is never saved, nor the screen the
// board started with.
TEST(SnapshotRules, MovingOnFinishesThePictureShownThen)
{
    Screen s;
    std::string dir = temp_dir();
    sim::Snapshots shots(s.board(), dir, "LCD", sim::Snapshots::Options{10, 3600 * 1000});
    EXPECT_EQ(shots.problem(), "");
    sim::display_changed();                       // nothing painted yet
    s.paint({red, red, red});                     // half done
    s.paint(std::vector<uint16_t>(8, red));
    sim::display_changed();
    sim::display_changed();                       // the same picture again
    s.paint(std::vector<uint16_t>(8, green));
    s.paint(std::vector<uint16_t>(8, blue));      // green never finished
    shots.finish();
    EXPECT_EQ(colours(shots.files()), (std::vector<std::string>{"ff0000", "0000ff"}));
    EXPECT_EQ(shots.files()[0], dir + "/LCD-1.png");
    EXPECT_TRUE(shots.errors().empty());
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A picture that stands still for the window is finished without any call;
// painting it again changes nothing.
TEST(SnapshotRules, StandingStillFinishesAPicture)
{
    Screen s;
    std::string dir = temp_dir();
    sim::Snapshots shots(s.board(), dir, "T", sim::Snapshots::Options{5, 50});
    s.paint(std::vector<uint16_t>(8, green));
    for (int i = 0; i < 1000 && shots.files().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.paint(std::vector<uint16_t>(8, green));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shots.finish();
    EXPECT_EQ(colours(shots.files()), (std::vector<std::string>{"00ff00"}));
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Colours come from the screen's own bit fields, scaled to 8 bits.
TEST(SnapshotRules, PixelsDecodeByTheBitFields)
{
    struct Case {
        unsigned bpp;
        fb_bitfield r, g, b;
        uint32_t value;
        sim::Rgb want;
    };
    const Case cases[] = {
        {16, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}, 0xF800, {255, 0, 0}},
        {16, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}, 0x8410, {132, 130, 132}},
        {16, {0, 5, 0}, {5, 6, 0}, {11, 5, 0}, 0xF800, {0, 0, 255}},     // blue on top
        {32, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, 0xA5123456, {0x12, 0x34, 0x56}},
        {8, {5, 3, 0}, {2, 3, 0}, {0, 2, 0}, 0xE3, {255, 0, 255}},
        {16, {11, 5, 0}, {5, 6, 0}, {0, 0, 0}, 0xFFFF, {255, 255, 0}},   // no blue field
    };
    for (const auto& c : cases) {
        fb_var_screeninfo var{};
        var.bits_per_pixel = c.bpp;
        var.red = c.r;
        var.green = c.g;
        var.blue = c.b;
        sim::Rgb got = sim::decode_pixel(c.value, var);
        EXPECT_TRUE(got == c.want) << std::hex << c.value << " -> " << int(got.r) << ","
                                   << int(got.g) << "," << int(got.b);
    }
}

} // namespace
