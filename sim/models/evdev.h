// An input event device (evdev) node of the simulated board.
//
// The node is a testbed pty, but neither its line discipline nor its bytes
// are used: a UMockdevIoctlBase attached to the node answers the program's
// read() and ioctl() calls itself (umockdev's preload forwards both to the
// testbed's worker thread).  Reads are served from an event queue, the way
// the kernel's evdev does: as many whole records as fit and are queued, and
// a read that finds the queue empty waits until the model queues more.
// Records are the running platform's `struct input_event`, so the program
// under test sees exactly what its own kernel would hand it.
//
// On a plain board (a static or foreign program, see ProgramKind) the node
// is a FIFO instead, and a thread writes the queue into it in records of
// the program's own size (16 bytes for a 32-bit program): reads block while
// the queue is empty, a delay counts from the program's open, and an end
// closes the FIFO.  Errors and ioctl answers need the preload.
//
// Besides whole records the queue can hold raw bytes (a read returns just
// those bytes), an end (every later read returns 0) and an error (every
// later read fails with that errno); no real evdev does these, but they are
// the faults a program has to survive.
#ifndef BOARDSIM_EVDEV_H
#define BOARDSIM_EVDEV_H

#include <linux/input.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace sim {

class EvdevNode : public Model {
public:
    EvdevNode(Board& board, const std::string& path, const std::string& name);
    ~EvdevNode() override;
    EvdevNode(const EvdevNode&) = delete;
    EvdevNode& operator=(const EvdevNode&) = delete;

    // What the device reports through EVIOCGBIT / EVIOCGABS / EVIOCGPROP.
    void set_event_type(unsigned type);
    void set_code(unsigned type, unsigned code);
    void set_abs(unsigned code, const input_absinfo& info);
    void set_prop(unsigned prop);
    // EVIOCGRAB(1) fails with EBUSY, as when another reader holds the grab.
    void set_grab_busy(bool busy);

    // Queueing; safe from any thread.  queue_later() queues `delay_ms` after
    // the program's first read, from a helper thread: the program is seen
    // waiting for the events before they come.
    static input_event make_event(unsigned type, unsigned code, int value, long sec, long usec);
    void queue_events(const std::vector<input_event>& events);
    void queue_bytes(const std::string& bytes);
    void queue_end();
    void queue_error(int errnum);
    void queue_later(int delay_ms, const std::vector<input_event>& events);

    // What the program did, for tests.
    std::vector<unsigned long> unknown_requests() const;
    bool grabbed() const;        // EVIOCGRAB(1) in force
    int grab_calls() const;      // EVIOCGRAB calls seen
    size_t bytes_read() const;   // bytes handed out by reads

    void stop() override;

protected:
    // Forgets the queue and what the last program did; models call it from
    // start() so every run meets the same device.
    void reset();

private:
    struct Chunk {
        enum Kind { events, bytes, end, error } kind;
        std::string data;   // events: whole records; bytes: raw bytes
        int errnum = 0;
    };

    static int on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    static int on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    bool answer_ioctl(UMockdevIoctlClient* client);
    void push(Chunk chunk);
    void serve_locked();   // completes waiting reads from the queue
    void plain_writer();   // plain board: writes the queue into the FIFO
    std::string board_records(const std::string& host_records) const;
    void start_later_locked();

    Board& board_;
    std::string path_, name_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string fifo_;   // plain board: the FIFO's host path

    mutable std::mutex mu_;
    std::deque<Chunk> queue_;
    std::deque<UMockdevIoctlClient*> waiting_;
    std::map<unsigned, std::vector<uint8_t>> bits_;   // type (0: types) -> bitmap
    std::map<unsigned, input_absinfo> abs_;
    std::vector<uint8_t> props_;
    std::vector<unsigned long> unknown_;
    bool grabbed_ = false;
    bool grab_busy_ = false;
    int grab_calls_ = 0;
    size_t bytes_read_ = 0;

    std::vector<input_event> later_events_;
    int later_delay_ms_ = -1;   // >= 0: later_events_ wait for the first read
    std::vector<std::thread> later_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

// On the real kernel, the event device is a uinput device that the agent
// makes at the item's path and feeds with the model's records; it neither
// fails its reads nor gives short ones, nor is grabbed by another reader,
// so an item that asks for that is refused.
class KernelSide;
struct EvdevOnKernel {
    const char* default_name;
    bool touch;   // a touch panel, its records spaced as their times are
    std::vector<input_event> (*events)(const Params& params);
    long wait_ms;   // after the program's open, before the first record
};
void evdev_on_kernel(KernelSide& kernel, const Item& item, const EvdevOnKernel& device);

// The records a key model makes (code=, events=): press, report,
// release, report, ... at 1000.1 s, 50 ms per press and release.
std::vector<input_event> key_events(const Params& params);

// The records a touch model makes (strokes=, lift=, x=, y=, dx=, dy=,
// pressure=): see evdev_touch.cpp.  As the kernel's input core passes them
// on: an absolute value that did not change is not reported again, and a
// report with nothing in it is not made.
std::vector<input_event> touch_events(const Params& params);

} // namespace sim

#endif
