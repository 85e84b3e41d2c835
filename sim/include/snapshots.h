// "What the panel showed": the finished pictures the simulated frame buffer
// shows during a run, saved as PNG files (boardsim --snapshots DIR).
//
// A picture is the visible screen (xres x yres from the var-screeninfo's
// offsets, rows line_length apart), its pixels decoded by the frame
// buffer's own red/green/blue bit fields.  A picture is saved when it is
// finished and differs from the last one saved (at first: the screen as
// the board started, which is never saved):
// - finished by standing still: a sampler thread reads the memory every
//   `period_ms`, and a picture that has not changed for `stable_ms` is
//   finished.  A fill that is caught half done keeps changing, so it is
//   never taken for a picture;
// - finished by the program moving on: a VT switch or a console mode
//   change (the VT model reports them through display_changed() while the
//   program waits in its ioctl, so its memory holds still), and the end of
//   the program (finish()).  What the screen shows then is final whatever
//   time it stood.
// The memory is read from the node's file, which is what the program's
// shared mapping maps.  Memory past the end of a short file reads as black.
#ifndef BOARDSIM_SNAPSHOTS_H
#define BOARDSIM_SNAPSHOTS_H

#include <linux/fb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class Board;

// One pixel value decoded by the bit fields of `var`, each colour scaled to
// 8 bits (a field of length 0 gives 0).
struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
Rgb decode_pixel(uint32_t value, const fb_var_screeninfo& var);

// Decodes the visible screen from `visible`: yres rows of xres pixels of
// bits_per_pixel/8 little-endian bytes each, rows back to back.  Gives
// xres*yres*3 bytes of 8-bit RGB.
std::vector<uint8_t> decode_screen(const std::string& visible, const fb_var_screeninfo& var);

// Writes 8-bit RGB rows as a PNG file, made anew beside path and renamed
// over it (a link at path is replaced, not followed); throws with the
// reason on failure.
void write_png(const std::string& path, unsigned width, unsigned height,
               const std::vector<uint8_t>& rgb);

// Reads a PNG file as 8-bit RGB (for tests); throws on failure.
std::vector<uint8_t> read_png(const std::string& path, unsigned* width, unsigned* height);

// A model whose memory the screen shows (the frame buffer): what a picture
// is decoded by.  Snapshots watch the first node of the board that is one.
class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    virtual const fb_fix_screeninfo& fix() const = 0;
    virtual const fb_var_screeninfo& var() const = 0;
};

// The VT model calls this when the program switches VT or console mode.
void display_changed();

class Snapshots {
public:
    // A program filling the screen changes it between any two samples,
    // natively or under valgrind, unless it is held off the processor:
    // 200 ms of standing still is far beyond such a stall on a busy
    // machine, and far short of the two seconds the LCD test shows each
    // colour.
    struct Options {
        int period_ms = 10;
        int stable_ms = 200;
    };

    // Watches the board's frame buffer (the first node of its scenario
    // whose model is a ScreenSource) and saves pictures into dir as PREFIX-1.png,
    // PREFIX-2.png, ...  Throws when dir cannot be made or written to; a board without a
    // mappable frame buffer of 8, 16, 24 or 32 bits per pixel gives no
    // pictures (problem() says why).
    Snapshots(Board& board, const std::string& dir, const std::string& prefix);
    Snapshots(Board& board, const std::string& dir, const std::string& prefix, Options options);
    ~Snapshots();
    Snapshots(const Snapshots&) = delete;
    Snapshots& operator=(const Snapshots&) = delete;

    // Takes the last picture and stops watching; call after the run.
    void finish();

    std::vector<std::string> files() const;     // paths saved, in order
    std::vector<std::string> errors() const;    // pictures that could not be written
    std::string problem() const { return problem_; }

    void on_display_change();   // from display_changed()

private:
    void stop_watching();
    std::string sample_locked() const;
    void save_locked(const std::string& picture);
    void run();

    std::string dir_, prefix_, host_;
    Options options_;
    fb_var_screeninfo var_{};
    size_t first_ = 0, row_bytes_ = 0, line_ = 0;
    std::string problem_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::string saved_, candidate_;
    std::chrono::steady_clock::time_point since_;
    std::vector<std::string> files_, errors_;
    std::thread thread_;
};

} // namespace sim

#endif
