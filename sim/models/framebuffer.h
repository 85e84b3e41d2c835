// The frame-buffer device /dev/fb0 (model "framebuffer"): see
// framebuffer.cpp for its parameters and for how it is built on umockdev.
#ifndef BOARDSIM_FRAMEBUFFER_H
#define BOARDSIM_FRAMEBUFFER_H

#include <linux/fb.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "model.h"
#include "snapshots.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace sim {

class FramebufferModel : public Model, public ScreenSource {
public:
    FramebufferModel(Board& board, const std::string& path, const Params& params);
    ~FramebufferModel() override;

    // What the driver reports.
    const fb_fix_screeninfo& fix() const override { return fix_; }
    const fb_var_screeninfo& var() const override { return var_; }

    // The frame-buffer memory as the testbed holds it now (empty when the
    // node is not a mappable file).
    std::string memory() const;

    // Ioctl requests the program made, in order (answered or failed).
    std::vector<unsigned long> requests() const;

private:
    static int on_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    void handle(UMockdevIoctlClient* client);

    Board& board_;
    std::string path_;
    bool mappable_ = true;
    fb_fix_screeninfo fix_{};
    fb_var_screeninfo var_{};
    std::set<unsigned long> fail_;
    int errno_ = 0;
    UMockdevIoctlBase* handler_ = nullptr;
    unsigned long signal_id_ = 0;
    mutable std::mutex mutex_;
    std::vector<unsigned long> requests_;
};

} // namespace sim

#endif
