// The touch panel's input event device: absolute X, Y and pressure axes and
// BTN_TOUCH, replaying strokes that are queued before the program starts.
//
//   node /dev/input/event1 evdev-touch [strokes=N,N...] [lift=1|0]
//        [x=X0] [y=Y0] [dx=DX] [dy=DY] [pressure=P] [grab=busy]
//
// Stroke k has the k-th number of points.  Point i of a stroke is at
// (X0 + i*DX, Y0 + i*DY) with pressure P (the first point also sets
// BTN_TOUCH), one EV_SYN report each, 10 ms apart; with lift=1 every stroke
// ends with a report of pressure 0 and BTN_TOUCH released.  Strokes start
// one second apart, the first at 1000.000000 s.  Event times are what
// tslib stamps its samples with, so the printed times are these.
// grab=busy makes EVIOCGRAB fail as if another reader held the device.
#include <sstream>
#include <stdexcept>

#include "evdev.h"

namespace sim {
namespace {

class EvdevTouch : public EvdevNode {
public:
    EvdevTouch(Board& b, const std::string& path, const Params& p)
        : EvdevNode(needs_preload(b, path, "the touch panel's event device"), path,
                    p.get("name", "boardsim touch panel")),
          lift_(p.get_int("lift", 1) != 0),
          x0_(static_cast<int>(p.get_int("x", 300))),
          y0_(static_cast<int>(p.get_int("y", 400))),
          dx_(static_cast<int>(p.get_int("dx", 4))),
          dy_(static_cast<int>(p.get_int("dy", 2))),
          pressure_(static_cast<int>(p.get_int("pressure", 200)))
    {
        std::istringstream in(p.get("strokes", "8,20"));
        std::string n;
        while (std::getline(in, n, ','))
            strokes_.push_back(std::stoi(n));
        if (strokes_.empty())
            throw std::runtime_error("evdev-touch: strokes=N,N... expected");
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
        std::vector<input_event> evs;
        for (size_t s = 0; s < strokes_.size(); ++s) {
            long sec = 1000 + static_cast<long>(s);
            long usec = 0;
            auto report = [&] {
                evs.push_back(make_event(EV_SYN, SYN_REPORT, 0, sec, usec));
                usec += 10000;
                if (usec >= 1000000) {
                    ++sec;
                    usec -= 1000000;
                }
            };
            for (int i = 0; i < strokes_[s]; ++i) {
                if (i == 0)
                    evs.push_back(make_event(EV_KEY, BTN_TOUCH, 1, sec, usec));
                evs.push_back(make_event(EV_ABS, ABS_X, x0_ + i * dx_, sec, usec));
                evs.push_back(make_event(EV_ABS, ABS_Y, y0_ + i * dy_, sec, usec));
                evs.push_back(make_event(EV_ABS, ABS_PRESSURE, pressure_, sec, usec));
                report();
            }
            if (lift_) {
                evs.push_back(make_event(EV_ABS, ABS_PRESSURE, 0, sec, usec));
                evs.push_back(make_event(EV_KEY, BTN_TOUCH, 0, sec, usec));
                report();
            }
        }
        queue_events(evs);
    }

private:
    static input_absinfo absinfo(int min, int max)
    {
        input_absinfo a{};
        a.minimum = min;
        a.maximum = max;
        return a;
    }

    std::vector<int> strokes_;
    bool lift_;
    int x0_, y0_, dx_, dy_, pressure_;
};

} // namespace

BOARDSIM_MODEL("evdev-touch",
               "a touch panel's event device replaying strokes (strokes=N,N lift=1 x= y= dx= dy= "
               "pressure= grab=busy)",
               EvdevTouch);

} // namespace sim
