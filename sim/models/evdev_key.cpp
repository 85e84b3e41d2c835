// A key's input event device: one key that is pressed once.
//
//   node /dev/input/event2 evdev-key code=116 [events=N] [delay=MS]
//                                   [short=BYTES] [error=ERRNO]
//
// By default the press (EV_KEY value 1) and its EV_SYN are queued when
// the program first reads: a key pressed before the program opens the
// device is never delivered by the kernel, so the press that ends the
// test is one made while the test waits.  events=N queues N records at
// once, going on with release, synchronisation and further presses (so one
// read can return many); delay=MS queues them MS milliseconds after the
// program's first read.  short=BYTES hands out that many bytes of the first record, then every
// read returns 0 (end of file); error=ERRNO makes every read fail.
#include <stdexcept>

#include "evdev.h"
#include "kernel_side.h"

namespace sim {
namespace {

class EvdevKey : public EvdevNode {
public:
    EvdevKey(Board& b, const std::string& path, const Params& p)
        : EvdevNode(p.has("error") ? needs_preload(b, path, "a key whose reads fail") : b, path,
                    p.get("name", "boardsim key")),
          params_(p),
          code_(static_cast<unsigned>(p.get_int("code", KEY_POWER))),
          events_(p.get_int("events", 2)),
          delay_ms_(static_cast<int>(p.get_int("delay", 0))),
          short_(p.get_int("short", -1)),
          error_(static_cast<int>(p.get_int("error", 0)))
    {
        if (events_ < 1 || short_ >= static_cast<long>(sizeof(input_event)))
            throw std::runtime_error("evdev-key: events >= 1 and short < one record expected");
        set_event_type(EV_KEY);
        set_code(EV_KEY, code_);
    }

    void start() override
    {
        reset();
        if (error_) {
            queue_error(error_);
            return;
        }
        std::vector<input_event> evs = key_events(params_);
        if (short_ >= 0) {
            std::string rec(reinterpret_cast<const char*>(&evs[0]), sizeof(input_event));
            queue_bytes(rec.substr(0, static_cast<size_t>(short_)));
            queue_end();
        } else {
            queue_later(delay_ms_, evs);
        }
    }

private:
    Params params_;
    unsigned code_;
    long events_;
    int delay_ms_;
    long short_;
    int error_;
};

} // namespace

std::vector<input_event> key_events(const Params& p)
{
    unsigned code = static_cast<unsigned>(p.get_int("code", KEY_POWER));
    std::vector<input_event> evs;
    for (long i = 0; i < p.get_int("events", 2); ++i) {
        long usec = 100000 + (i / 2) * 50000;
        if (i % 2)
            evs.push_back(EvdevNode::make_event(EV_SYN, SYN_REPORT, 0, 1000, usec));
        else
            evs.push_back(EvdevNode::make_event(EV_KEY, code, (i / 2) % 2 ? 0 : 1, 1000, usec));
    }
    return evs;
}

namespace {

// On the real kernel: a uinput key fed with the model's records, all at
// once, delay= after the program opens it.
void evdev_key_on_kernel(KernelSide& kernel, const Item& item)
{
    evdev_on_kernel(kernel, item, {"boardsim key", false, key_events, item.params.get_int("delay", 0)});
}

} // namespace

BOARDSIM_MODEL("evdev-key", "a key's event device (code=N events=N delay=MS short=BYTES error=ERRNO)",
               EvdevKey, evdev_key_on_kernel);

} // namespace sim
