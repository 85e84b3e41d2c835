// The guest plan: the scenario's items in order, each node handed to its
// model's counterpart on the kernel (kernel_side.h).
#include "guest_plan.h"

#include "kernel_side.h"
#include "model.h"
#include "wire.h"

namespace sim {

namespace {

// The motherboard's user LEDs in the kernel's device tree.
constexpr int kernel_leds = 8;

// Models call back into this class through KernelSide while plan() runs, and each call appends to
// the shared GuestPlan. One instance serves the whole scenario, because the LED count must carry
// over from item to item.
class Planner : public KernelSide {
public:
    Planner(GuestPlan& g, const Scenario& healthy) : g_(g), healthy_(healthy) {}

    void plan(const Item& it)
    {
        // Must be set before the model is called: refuse() takes the key and the place of its
        // message from item_, which is null until the first plan().
        item_ = &it;
        const ModelInfo* m = find_model(it.model);
        if (m && m->on_kernel)
            m->on_kernel(*this, it);
        else
            no_counterpart(*this, it);
    }

    // Only records the refusal, so planning goes on and run_vm can print every item that cannot be
    // made before it gives up.
    void refuse(const std::string& why) override
    {
        g_.refused.push_back(printable(item_->key) + " (" + printable(item_->where) + "): " + why);
    }

    // The first healthy item with the same key decides, by its model and its parameter words; a
    // key the healthy board lacks gives false.
    bool as_on_healthy_board(const Item& it) const override
    {
        for (const auto& h : healthy_.items)
            if (h.key == it.key)
                return h.model == it.model && h.params.words() == it.params.words();
        return false;
    }

    void kernel_node(const std::string& path, const std::string& name) override
    {
        // The name is written as it is, not in hex, so it must hold no space. The agent looks it
        // up as /.dev/NAME.
        g_.lines.push_back(std::string(PLAN_DEV) + " " + hex(path) + " " + name);
    }

    void kernel_led(const std::string& path, const std::string& brightness) override
    {
        // Counted before the test: the eighth LED brings leds_ to 8 and passes, the ninth makes it
        // 9 and is refused.
        if (++leds_ > kernel_leds) {
            refuse("more LEDs than the kernel's " + std::to_string(kernel_leds));
            return;
        }
        g_.lines.push_back(std::string(PLAN_LED) + " " + hex(path) + " " + hex(brightness));
    }

    // The model's records for the agent: each with the time to wait before
    // it (none for records that all come at once).
    void input_device(const KernelInput& d) override
    {
        // Event lines name no device, so they have to follow the line of the device they belong
        // to.
        g_.lines.push_back(std::string(PLAN_INPUT) + " " + hex(d.path) + " " + hex(d.name) + " " +
                           (d.touch ? "touch" : "key") + " " + std::to_string(d.wait_ms));
        // Below zero means no event yet, so the first gap is 0. Paced events at 1.000000 s and
        // 1.250000 s give gaps of 0 and 250000 us.
        long prev = -1;
        for (const auto& e : d.events) {
            long t = e.input_event_sec * 1000000L + e.input_event_usec;
            long gap = d.paced && prev >= 0 ? t - prev : 0;
            prev = t;
            g_.lines.push_back(std::string(PLAN_EVENT) + " " + std::to_string(gap) + " " +
                               std::to_string(e.type) + " " + std::to_string(e.code) + " " +
                               std::to_string(e.value));
        }
    }

    void host_serial_port(const std::string& path) override
    {
        g_.gps_port = path;
        g_.host_served.push_back(path);
        kernel_node(path, "ttyAMA1");
    }

    void host_attribute(const std::string& path) override
    {
        // The order of host_served is the order in which run_vm starts the models.
        g_.host_served.push_back(path);
        g_.lines.push_back(std::string(PLAN_POWER) + " " + hex(path));
    }

private:
    GuestPlan& g_;
    const Scenario& healthy_;
    const Item* item_ = nullptr;
    int leds_ = 0;
};

} // namespace

// Two digits a byte, so "/root" becomes 2f726f6f74 and spaces or newlines in a text cannot split a
// plan line. The bytes are taken unsigned to keep both digit indexes within 0 to 15.
std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "00" : out;   // the agent reads "00" as an empty text
}

// The plan comes back even when items were refused, so the caller has to check refused before
// using it.
GuestPlan plan_guest(const Scenario& s, const Scenario& healthy)
{
    GuestPlan g;
    g.lines.push_back(std::string(PLAN_CWD) + " " + hex("/root"));
    g.cpio.dir("/root");
    Planner planner(g, healthy);
    for (const auto& it : s.items) {
        // Programs, files and variables are keyed "program:NAME" and so on.
        std::string name = it.key.substr(it.key.find(':') + 1);
        // A key without a colon leaves name as the whole key, since npos + 1 wraps to 0.
        switch (it.kind) {
        case Item::attr:
            g.cpio.file(it.key, it.text);
            g.lines.push_back(std::string(PLAN_ATTR) + " " + hex(it.key));
            break;
        case Item::attr_write_fails:
            // Added directly, not through the planner's refuse(), whose item_ is set for nodes
            // alone.
            g.refused.push_back(printable(it.key) + " (" + printable(it.where) +
                                "): an attribute whose writes fail");
            break;
        case Item::program:
            g.cpio.file("/usr/bin/" + name, slurp(program_dir() + "/" + it.text), 0755);
            break;
        case Item::file:
            g.cpio.file("/root/" + name, it.text);
            break;
        case Item::env:
            g.lines.push_back(std::string(PLAN_ENV) + " " + hex(name) + " " + hex(it.text));
            break;
        case Item::unsetenv:
            break;   // the guest's environment holds only what the plan sets
        case Item::node:
            planner.plan(it);
            break;
        }
    }
    return g;
}

} // namespace sim
