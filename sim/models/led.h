// The brightness attribute of an LED class device (model "led"); see led.cpp.
#ifndef BOARDSIM_LED_H
#define BOARDSIM_LED_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "model.h"
#include "served_attr.h"

namespace sim {

class Led : public Model, private ServedAttr {
public:
    Led(Board& board, const std::string& path, const Params& params);
    ~Led() override;

    // One write as the driver got it, and how it ended (0 or -errno).
    struct Write {
        std::string text;
        int error;
        std::chrono::steady_clock::time_point at;
    };
    // The driver keeps nothing of a write but the brightness it sets; so
    // that a check can see a blink (on, then off, and how long between),
    // the model keeps the last kept_writes writes besides, and a count.
    // A program writing for hours costs no more than one writing twice.
    static constexpr size_t kept_writes = 2;
    std::vector<Write> last_writes() const;   // oldest first
    unsigned long write_count() const;
    uint32_t brightness() const;

private:
    std::string show() override;
    int store(const std::string& value) override;

    const uint32_t max_;
    mutable std::mutex mutex_;
    uint32_t brightness_;
    std::deque<Write> last_;
    unsigned long count_ = 0;
};

} // namespace sim

#endif
