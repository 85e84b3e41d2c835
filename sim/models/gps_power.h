// The GPS receiver's power attribute (model "gps-power"): a FIFO served by
// a thread, recording what the program writes and reading back the
// scenario's text; see gps_power.cpp.
#ifndef BOARDSIM_GPS_POWER_H
#define BOARDSIM_GPS_POWER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model.h"

namespace sim {

class GpsPower : public Model {
public:
    GpsPower(Board& board, const std::string& path, const Params& params);
    ~GpsPower() override;
    void start() override;
    void stop() override;

    // Everything the program wrote through each of its write opens.
    std::vector<std::string> writes() const;
    // Called (from the model's thread) with the text of each write open
    // when the program closes it.
    void on_write(std::function<void(const std::string&)> hook)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    void serve();
    void serve_unreadable();
    void record(const std::string& got);

    std::string fifo_;
    std::string text_;   // the read-back
    bool readable_;      // false: the attribute vanishes once written
    std::function<void(const std::string&)> hook_;
    mutable std::mutex mutex_;
    std::vector<std::string> writes_;
    std::atomic<bool> quit_{false}, done_{true};
    std::thread thread_;
};

} // namespace sim

#endif
