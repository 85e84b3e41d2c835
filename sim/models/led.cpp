// The brightness attribute of an LED class device (LEDs, and the vibrator,
// which the board drives as an LED): each write is one decimal value
// (an optional '+', digits, an optional line end; anything else fails with
// EINVAL, a value beyond the board's 32-bit unsigned long with ERANGE),
// clamped to the device's maximum; a read shows the brightness and a line
// end.  Params: brightness=N (at start, default 0), max=N (default 255).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "model.h"
#include "led.h"
#include "kernel_side.h"

namespace sim {

namespace {

// The kernel's kstrtoul(text, 10) on a 32-bit machine: 0 and the value, or
// a negative errno value.
int parse_value(const std::string& written, uint32_t& value)
{
    // sysfs hands the driver a NUL-terminated copy: it ends at the first NUL.
    std::string s = written.substr(0, written.find('\0'));
    size_t i = 0;
    if (i < s.size() && s[i] == '+')
        ++i;
    size_t digits = i;
    uint64_t v = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
        if (v > UINT32_MAX) {
            overflow = true;
            v = UINT32_MAX;
        }
        ++i;
    }
    if (overflow)
        return -ERANGE;
    if (i == digits)
        return -EINVAL;
    if (i < s.size() && s[i] == '\n')
        ++i;
    if (i != s.size())
        return -EINVAL;
    value = static_cast<uint32_t>(v);
    return 0;
}

uint32_t param_u32(const Params& p, const std::string& name, uint32_t fallback)
{
    if (!p.has(name))
        return fallback;
    uint32_t v = 0;
    if (parse_value(p.get(name), v) != 0)
        throw std::runtime_error("led: " + name + "= must be a number");
    return v;
}

} // namespace

Led::Led(Board& board, const std::string& path, const Params& params)
    : max_(param_u32(params, "max", 255)),
      brightness_(std::min(param_u32(params, "brightness", 0), max_))
{
    serve(make_attr_place(board, path, "an LED's brightness"));
}

Led::~Led()
{
    unserve();
}

std::vector<Led::Write> Led::last_writes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {last_.begin(), last_.end()};
}

unsigned long Led::write_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

uint32_t Led::brightness() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return brightness_;
}

std::string Led::show()
{
    return std::to_string(brightness()) + "\n";
}

int Led::store(const std::string& value)
{
    uint32_t v = 0;
    int error = parse_value(value, v);
    std::lock_guard<std::mutex> lock(mutex_);
    if (error == 0)
        brightness_ = std::min(v, max_);
    last_.push_back({value, error, std::chrono::steady_clock::now()});
    if (last_.size() > kept_writes)
        last_.pop_front();
    ++count_;
    return error;
}

namespace {

// On the real kernel: one of the kernel's own LEDs (the motherboard's
// user LEDs, driven by leds-gpio) at the board's path, which takes a write
// as the kernel does.  Theirs is a GPIO's brightness, 0 or 1: a read after
// a write of a larger value shows 1.
void led_on_kernel(KernelSide& kernel, const Item& item)
{
    kernel.kernel_led(item.key, item.params.get("brightness", "0"));
}

} // namespace

BOARDSIM_MODEL("led",
               "an LED's brightness attribute: each write one value (brightness=N at start, max=N)",
               Led, led_on_kernel);

} // namespace sim
