// The Glamo graphics chip behind /dev/mem (model "glamo"): see
// glamo.cpp for its parameters and how it is built.
#ifndef BOARDSIM_GLAMO_CHIP_H
#define BOARDSIM_GLAMO_CHIP_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "model.h"

namespace sim {

class GlamoChip : public Model {
public:
    static constexpr uint32_t mmio_phys = 0x08000000;
    static constexpr uint32_t mmio_size = 0x2400;
    static constexpr uint32_t status_reg = 0x1612;

    GlamoChip(Board& board, const std::string& path, const Params& params);
    ~GlamoChip() override;

    void start() override;
    void stop() override;

    // The chip's state as the memory file holds it (valid before, during
    // and after a run).
    uint16_t reg(uint32_t offset) const;
    std::string vram(uint32_t offset, size_t length) const;
    uint32_t vram_phys() const { return vram_phys_; }

private:
    std::string pread_at(uint64_t at, size_t length) const;
    void run();

    std::string file_;
    uint32_t vram_phys_;
    uint16_t status_;
    bool idle_;
    int fd_ = -1;
    volatile uint16_t* regs_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace sim

#endif
