// The brightness attribute of an LED class device (model "led"); see led.cpp.
#ifndef BOARDSIM_LED_H
#define BOARDSIM_LED_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "boardsim.h"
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
    std::vector<Write> writes() const;
    uint32_t brightness() const;

private:
    std::string show() override;
    int store(const std::string& value) override;

    const uint32_t max_;
    mutable std::mutex mutex_;
    uint32_t brightness_;
    std::vector<Write> writes_;
};

} // namespace sim

#endif
