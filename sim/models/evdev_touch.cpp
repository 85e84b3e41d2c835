// The touch panel's input event device: absolute X, Y and pressure axes and
// BTN_TOUCH, replaying strokes that are queued before the program starts.
//
//   node /dev/input/event1 evdev-touch [strokes=N,N...] [lift=1|0]
//        [x=X0] [y=Y0] [dx=DX] [dy=DY] [pressure=P] [grab=busy]
//
// Stroke k has the k-th number of points.  Point i of a stroke is at
// (X0 + i*DX, Y0 + i*DY) with pressure P (the first point also sets
// BTN_TOUCH), one EV_SYN report each, 10 ms apart; with lift=1 every stroke
// ends with a report of pressure 0 and BTN_TOUCH released.  The records are
// what the kernel's input core hands on: a value equal to the axis's last
// one is not reported again (the pressure comes at a stroke's first point
// and its lift only), and a report that would be empty is not made.  Strokes start
// one second apart, the first at 1000.000000 s.  Event times are what
// tslib stamps its samples with, so the printed times are these.
// grab=busy makes EVIOCGRAB fail as if another reader held the device.
#include <map>
#include <sstream>
#include <stdexcept>

#include "evdev.h"
#include "kernel_side.h"

namespace sim {
namespace {

class EvdevTouch : public EvdevNode {
public:
    EvdevTouch(Board& b, const std::string& path, const Params& p)
        : EvdevNode(needs_preload(b, path, "the touch panel's event device"), path,
                    p.get("name", "boardsim touch panel")),
          params_(p)
    {
        touch_events(p);   // refuses bad strokes now
        set_event_type(EV_KEY);
        set_code(EV_KEY, BTN_TOUCH);
        set_abs(ABS_X, absinfo(0, 1023));
        set_abs(ABS_Y, absinfo(0, 1023));
        set_abs(ABS_PRESSURE, absinfo(0, 255));
        set_prop(INPUT_PROP_DIRECT);
        set_grab_busy(p.get("grab") == "busy");
    }

    void start() override
    {
        reset();
        queue_events(touch_events(params_));
    }

private:
    static input_absinfo absinfo(int min, int max)
    {
        input_absinfo a{};
        a.minimum = min;
        a.maximum = max;
        return a;
    }

    Params params_;
};

} // namespace

std::vector<input_event> touch_events(const Params& p)
{
    std::vector<int> strokes;
    std::istringstream in(p.get("strokes", "8,20"));
    std::string n;
    while (std::getline(in, n, ','))
        strokes.push_back(std::stoi(n));
    if (strokes.empty())
        throw std::runtime_error("evdev-touch: strokes=N,N... expected");
    bool lift = p.get_int("lift", 1) != 0;
    int x0 = static_cast<int>(p.get_int("x", 300)), y0 = static_cast<int>(p.get_int("y", 400));
    int dx = static_cast<int>(p.get_int("dx", 4)), dy = static_cast<int>(p.get_int("dy", 2));
    int pressure = static_cast<int>(p.get_int("pressure", 200));

    std::vector<input_event> evs;
    std::map<unsigned, int> last = {{ABS_X, 0}, {ABS_Y, 0}, {ABS_PRESSURE, 0}};   // the axes start at 0
    size_t report_from = 0;   // the first record of the report being made
    for (size_t s = 0; s < strokes.size(); ++s) {
        long sec = 1000 + static_cast<long>(s);
        long usec = 0;
        auto value = [&](unsigned type, unsigned code, int v) {
            if (type == EV_ABS) {
                if (last[code] == v)
                    return;
                last[code] = v;
            }
            evs.push_back(EvdevNode::make_event(type, code, v, sec, usec));
        };
        auto report = [&] {
            if (evs.size() > report_from)
                evs.push_back(EvdevNode::make_event(EV_SYN, SYN_REPORT, 0, sec, usec));
            report_from = evs.size();
            usec += 10000;
            if (usec >= 1000000) {
                ++sec;
                usec -= 1000000;
            }
        };
        for (int i = 0; i < strokes[s]; ++i) {
            if (i == 0)
                value(EV_KEY, BTN_TOUCH, 1);
            value(EV_ABS, ABS_X, x0 + i * dx);
            value(EV_ABS, ABS_Y, y0 + i * dy);
            value(EV_ABS, ABS_PRESSURE, pressure);
            report();
        }
        if (lift) {
            value(EV_ABS, ABS_PRESSURE, 0);
            value(EV_KEY, BTN_TOUCH, 0);
            report();
        }
    }
    return evs;
}

namespace {

// On the real kernel: a uinput touch panel fed with the model's strokes,
// spaced as their times are (reports 10 ms apart, strokes 1 s).
void evdev_touch_on_kernel(KernelSide& kernel, const Item& item)
{
    evdev_on_kernel(kernel, item, {"boardsim touch panel", true, touch_events, 0});
}

} // namespace

BOARDSIM_MODEL("evdev-touch",
               "a touch panel's event device replaying strokes (strokes=N,N lift=1 x= y= dx= dy= "
               "pressure= grab=busy)",
               EvdevTouch, evdev_touch_on_kernel);

} // namespace sim
