// A sysfs attribute served the way the kernel serves one: a read gets the
// driver's text, and every write(2) reaches the driver as one value of its
// own, whatever the descriptor's position, so "255" then "0" on one
// descriptor is two values, not "2550".  A plain testbed file cannot do
// that (it keeps the bytes where they were written), a FIFO cannot tell
// one write from the next, so the attribute is a one-file FUSE file system
// mounted over its testbed file and answered by a thread of the simulator.
//
// The mount lives in the simulator's mount namespace and is copied into
// the program's, so the host build (through the preload's /sys) and a
// static program (through the board's /sys bound over the real one) both
// reach it.  Needs root, as the board does.
#ifndef BOARDSIM_SERVED_ATTR_H
#define BOARDSIM_SERVED_ATTR_H

#include <string>
#include <thread>

namespace sim {

class ServedAttr {
public:
    virtual ~ServedAttr();

protected:
    ServedAttr() = default;
    // Mounts the file system over the file at host_path (made when
    // missing) and starts answering; throws with a one-line reason.  Called by the
    // subclass's constructor once show() and store() can run.
    void serve(const std::string& host_path);
    // Unmounts and stops answering; a program still using the attribute
    // gets ENOTCONN.  The subclass's destructor calls it before its own
    // members go.
    void unserve();

    // What a read shows (called on the serving thread).
    virtual std::string show() = 0;
    // Takes one write; returns 0 or a negative errno value for the write
    // to fail with (called on the serving thread).
    virtual int store(const std::string& value) = 0;

private:
    void loop();
    void answer(const char* req, size_t len);

    std::string path_;
    int dev_ = -1, wake_ = -1;
    std::thread thread_;
};

} // namespace sim

#endif
