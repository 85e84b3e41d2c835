// Saving the pictures the simulated frame buffer shows; see snapshots.h.
#include "snapshots.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "board.h"
#include "model.h"

namespace sim {
namespace {

// Watches the memory file of a simulated frame buffer and saves what it shows as numbered PNG
// files. A sampler thread saves a picture once it has stood unchanged for a while;
// display_changed() makes each registered Snapshots look at once, and finish() takes a last look
// before the thread ends. Raw rows are sampled, decoded to RGB by the bit fields of the screen
// info and written through a temporary file. watchers_mu guards the set of registered objects and
// mu_ the state of one; where both are held, watchers_mu is taken first.
std::mutex watchers_mu;
std::set<Snapshots*> watchers;

// Widens one colour field of a pixel to 0..255. A field of no length gives 0.
uint8_t scale(uint32_t value, const fb_bitfield& f)
{
    if (f.length == 0 || f.offset >= 32)
        return 0;
    // Cut to the bits a 32-bit value has: offset 28 with length 8 leaves 4.
    unsigned len = std::min<unsigned>(f.length, 32 - f.offset);
    uint64_t max = (uint64_t{1} << len) - 1;
    uint64_t v = (value >> f.offset) & max;
    // Rounded to the nearest: in a 5-bit field 31 gives 255, and 16 gives (4080 + 15) / 31 = 132.
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// Keeps letters, digits, '.', '_' and '-' of a test name for a file name.
std::string file_prefix(const std::string& name)
{
    std::string out;
    for (char c : name)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') ? c : '_';
    // A leading dot would make a hidden file, so ".a" becomes "screen.a"; an empty name becomes
    // "screen".
    if (out.empty() || out[0] == '.')
        out = "screen" + out;
    return out;
}

} // namespace

Rgb decode_pixel(uint32_t value, const fb_var_screeninfo& var)
{
    return Rgb{scale(value, var.red), scale(value, var.green), scale(value, var.blue)};
}

// Expects rows packed without padding, as sample_locked() returns them. Pixels that `visible` is
// too short for stay black.
std::vector<uint8_t> decode_screen(const std::string& visible, const fb_var_screeninfo& var)
{
    size_t bytes = var.bits_per_pixel / 8;
    size_t n = static_cast<size_t>(var.xres) * var.yres;
    std::vector<uint8_t> rgb(n * 3);
    const auto* p = reinterpret_cast<const unsigned char*>(visible.data());
    for (size_t i = 0; i < n && (i + 1) * bytes <= visible.size(); ++i) {
        uint32_t v = 0;
        // Lowest byte first: at 16 bits the bytes 00 F8 make 0xF800, which is full red where red
        // has offset 11 and length 5.
        for (size_t b = 0; b < bytes; ++b)
            v |= static_cast<uint32_t>(p[i * bytes + b]) << (8 * b);
        Rgb c = decode_pixel(v, var);
        rgb[i * 3] = c.r;
        rgb[i * 3 + 1] = c.g;
        rgb[i * 3 + 2] = c.b;
    }
    return rgb;
}

namespace {

// A new file in dir, made exclusively (never an existing file, nor through
// a link someone planted); its path in *path.  -1 with errno set.
int new_file_in(const std::string& dir, std::string* path)
{
    *path = dir + "/.boardsim-XXXXXX";
    int fd = mkostemp(path->data(), O_CLOEXEC);
    if (fd >= 0)
        fchmod(fd, 0644);
    return fd;
}

} // namespace

void write_png(const std::string& path, unsigned width, unsigned height, const std::vector<uint8_t>& rgb)
{
    // Must hold before libpng is called, which takes the buffer's size on faith from width and
    // height.
    if (rgb.size() != static_cast<size_t>(width) * height * 3)
        throw std::runtime_error("picture size does not match " + path);
    // Written whole beside its place, then renamed over it: a link that
    // stands at the path is replaced, never followed, and no reader sees a
    // half-written picture.
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    std::string temp;
    // Made in the target's own directory because rename() can't move a file between file systems.
    int fd = new_file_in(dir.empty() ? "." : dir, &temp);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        // A failed fdopen() does not take over the descriptor, so it is still ours to close.
        close(fd);
        unlink(temp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    // Holds the first failure; later steps still run but don't overwrite it.
    std::string why;
    if (!png_image_write_to_stdio(&image, f, 0, rgb.data(), 0, nullptr))
        why = image.message;
    if (std::fflush(f) != 0 && why.empty())
        why = std::strerror(errno);
    // Called whatever happened before, since it also frees the stream. Buffered data may fail to
    // reach the disk as late as here, so the rename waits for it.
    if (std::fclose(f) != 0 && why.empty())
        why = std::strerror(errno);
    if (why.empty() && rename(temp.c_str(), path.c_str()) != 0)
        why = std::strerror(errno);
    if (!why.empty()) {
        unlink(temp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + why);
    }
}

// Returns packed 8-bit RGB whatever the file's own format, as libpng converts it. Width and height
// are set only on success.
std::vector<uint8_t> read_png(const std::string& path, unsigned* width, unsigned* height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        throw std::runtime_error("cannot read " + path + ": " + image.message);
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        throw std::runtime_error("cannot read " + path + ": " + why);
    }
    *width = image.width;
    *height = image.height;
    return rgb;
}

// Holds watchers_mu for the whole round. A Snapshots being destroyed needs the same lock to leave
// the set, so none vanishes while it is called.
void display_changed()
{
    std::lock_guard<std::mutex> lock(watchers_mu);
    for (auto* w : watchers)
        w->on_display_change();
}

Snapshots::Snapshots(Board& board, const std::string& dir, const std::string& prefix)
    : Snapshots(board, dir, prefix, Options{})
{
}

// Throws if the directory can't be used. A board without a usable screen is no exception: problem_
// is set, no thread starts and no picture is taken.
Snapshots::Snapshots(Board& board, const std::string& dir, const std::string& prefix, Options options)
    : dir_(dir), prefix_(file_prefix(prefix)), options_(options)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir))
        throw std::runtime_error("cannot make directory " + dir + ": " + ec.message());
    // A directory no picture can be written to is known before the run.
    std::string probe;
    int fd = new_file_in(dir, &probe);
    if (fd < 0)
        throw std::runtime_error("cannot write in " + dir + ": " + std::strerror(errno));
    close(fd);
    unlink(probe.c_str());

    const ScreenSource* fb = nullptr;
    // The first node whose model is a ScreenSource is taken; further ones are ignored.
    for (const auto& item : board.scenario().items)
        if (item.kind == Item::node && (fb = board.model_as<ScreenSource>(item.key)) != nullptr) {
            host_ = board.host_path(item.key);
            break;
        }
    struct stat st{};
    if (!fb) {
        problem_ = "the board has no frame buffer";
    } else if (stat(host_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        problem_ = "the frame buffer cannot be mapped";
    } else {
        var_ = fb->var();
        unsigned bpp = var_.bits_per_pixel;
        if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
            problem_ = "the frame buffer's " + std::to_string(bpp) + " bits per pixel are not decoded";
        else if (var_.xres == 0 || var_.yres == 0)
            problem_ = "the frame buffer shows no pixel";
        line_ = fb->fix().line_length;
        // Offset of the first visible byte: with yoffset 480, xoffset 4, lines of 1600 bytes and
        // 16 bits per pixel it is 768000 + 8.
        first_ = static_cast<size_t>(var_.yoffset) * line_ + static_cast<size_t>(var_.xoffset) * (bpp / 8);
        row_bytes_ = static_cast<size_t>(var_.xres) * (bpp / 8);
    }
    if (!problem_.empty())
        return;
    // What is shown at the start counts as saved already, so only changes from it make a file. No
    // lock is needed, as no other thread knows this object yet.
    saved_ = candidate_ = sample_locked();
    since_ = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(watchers_mu);
        // Comes after all fields are set, since on_display_change() may arrive from another thread
        // as soon as the object is in the set.
        watchers.insert(this);
    }
    thread_ = std::thread([this] { run(); });
}

Snapshots::~Snapshots()
{
    stop_watching();
}

// No more display changes reach this run, and the sampler ends.
void Snapshots::stop_watching()
{
    {
        // Leaving the set first waits for a round in progress. The lock is released before mu_ is
        // taken.
        std::lock_guard<std::mutex> lock(watchers_mu);
        watchers.erase(this);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Joined with no lock held, because run() needs mu_ to see stopping_. A thread never started
    // or already joined is skipped, so finish() and then the destructor may both call this.
    if (thread_.joinable())
        thread_.join();
}

// The visible rows as they are in memory now; what the memory file lacks
// (a frame buffer shorter than its screen) reads as zero.
std::string Snapshots::sample_locked() const
{
    // The last row counts without its padding: 3 rows of 8 bytes on lines of 10 need 2 * 10 + 8 =
    // 28.
    size_t span = (var_.yres - 1) * line_ + row_bytes_;
    std::string raw(span, '\0');
    int fd = open(host_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        size_t got = 0;
        while (got < span) {
            ssize_t n = pread(fd, &raw[got], span - got, static_cast<off_t>(first_ + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(fd);
    }
    // Lines without padding are already packed; otherwise the loop below copies each row and
    // leaves its padding out.
    if (line_ == row_bytes_)
        return raw;
    std::string visible;
    visible.reserve(row_bytes_ * var_.yres);
    for (size_t y = 0; y < var_.yres; ++y)
        visible.append(raw, y * line_, row_bytes_);
    return visible;
}

void Snapshots::save_locked(const std::string& picture)
{
    // Set before the write, so a picture that can't be written is recorded as one error and not
    // tried again each period.
    saved_ = picture;
    // Failures use up a number too: after two files and one error the next is 4.
    std::string path = dir_ + "/" + prefix_ + "-" + std::to_string(files_.size() + errors_.size() + 1) + ".png";
    try {
        write_png(path, var_.xres, var_.yres, decode_screen(picture, var_));
        files_.push_back(path);
    } catch (const std::exception& e) {
        errors_.push_back(e.what());
    }
}

void Snapshots::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    // The wait gives up mu_, which lets display changes in between samples; it ends early when
    // stopping_ is set.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(options_.period_ms), [this] { return stopping_; })) {
        std::string now = sample_locked();
        auto t = std::chrono::steady_clock::now();
        // Any change restarts the clock. With a period of 100 ms and a stable time of 250 ms, a
        // picture first seen at 0 is saved at about 300.
        if (now != candidate_) {
            candidate_.swap(now);
            since_ = t;
        } else if (candidate_ != saved_ && t - since_ >= std::chrono::milliseconds(options_.stable_ms)) {
            save_locked(candidate_);
        }
    }
}

// Saves at once, without the sampler's wait for a stable picture, and only if it differs from the
// last one saved.
void Snapshots::on_display_change()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_)
        return;
    std::string now = sample_locked();
    if (now != saved_)
        save_locked(now);
    // saved_ now equals the picture just seen, so the sampler won't save it a second time.
    candidate_ = saved_;
    since_ = std::chrono::steady_clock::now();
}

void Snapshots::finish()
{
    // Must come before stop_watching(), as on_display_change() does nothing once stopping_ is set.
    // With a problem there is no screen to sample.
    if (problem_.empty())
        on_display_change();
    stop_watching();
}

// Returns a copy made under the lock, since the sampler may be adding to the list.
std::vector<std::string> Snapshots::files() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
}

std::vector<std::string> Snapshots::errors() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
}

} // namespace sim
