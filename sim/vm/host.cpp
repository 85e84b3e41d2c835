// boardsim --vm: the host side of the real-kernel board.
//
// What the guest gets is decided here, from the scenario: every item is
// either made in the guest (an attribute file, a program, a working-
// directory file, an environment variable, a kernel device node, a uinput
// key or touch panel, the GPS port and its power attribute) or it cannot
// be made on this kernel, and then the run is refused with one line naming
// it: a fault that is not there must not look like a pass.
//
// Pieces (made by scripts/vm, in the board build's vm/ directory):
// vmlinuz (and uImage, the same kernel unpacked, booted when it is there),
// board.dtb, busybox, modules/NN-name.ko.  The agent and the
// programs come from the board build itself.
#include "vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/input.h>

#include "boardsim.h"
#include "boardsim_options.h"
#include "gps_receiver.h"
#include "evdev.h"
#include "snapshots.h"

#ifndef BOARDSIM_SOURCE_DIR
#define BOARDSIM_SOURCE_DIR "."
#endif

namespace sim {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
// How long the guest program has to end after a stop signal is handed on
// before the machine is switched off.
const int stop_grace_ms = 5000;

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

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- the initramfs: a newc cpio archive, written by hand (no compression:
// the kernel takes it as it is).
class Cpio {
public:
    void dir(const std::string& path) { add(path, 040755, "", 0); }
    void file(const std::string& path, const std::string& data, unsigned mode = 0644)
    {
        parents(path);
        add(path, 0100000 | mode, data, 0);
    }
    void link(const std::string& path, const std::string& target)
    {
        parents(path);
        add(path, 0120777, target, 0);
    }
    void chardev(const std::string& path, unsigned major, unsigned minor)
    {
        parents(path);
        add(path, 020666, "", major << 8 | minor);
    }
    std::string finish()
    {
        add("TRAILER!!!", 0, "", 0);
        return out_;
    }

private:
    void parents(const std::string& path)
    {
        for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1))
            add(path.substr(0, i), 040755, "", 0);
    }
    void add(std::string name, unsigned mode, const std::string& data, unsigned rdev)
    {
        if (name[0] == '/')
            name.erase(0, 1);
        if ((mode & 0170000) == 040000 && !made_.insert(name).second)
            return;
        char h[111];
        std::snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X",
                      ++ino_, mode, 0u, 0u, 1u, 0u, data.size(), 0u, 0u, rdev >> 8, rdev & 0xff,
                      name.size() + 1, 0u);
        out_.append(h, 110);
        out_ += name;
        out_ += '\0';
        pad();
        out_ += data;
        pad();
    }
    void pad()
    {
        while (out_.size() % 4)
            out_ += '\0';
    }
    std::string out_;
    std::set<std::string> made_;
    unsigned ino_ = 0;
};

// ---- the options: boardsim's own command line
using Options = CommandLine;

// ---- what the guest gets from the scenario
struct InputDevice {
    std::string path, name;
    bool touch = false;
    long wait_ms = 0;
    std::vector<std::string> events;   // "ev DELAY_US TYPE CODE VALUE"
};

struct GuestPlan {
    Cpio cpio;
    std::vector<std::string> lines;
    std::vector<std::string> refused;   // what cannot be made, one line each
    std::string gps_port;               // the board path of the receiver's port, if any
};

std::string params_text(const Params& p)
{
    std::string s;
    for (const auto& kv : p.values)
        s += kv.first + "=" + kv.second + " ";
    return s;
}

// The model's records for the agent: each with the time to wait before
// it.  A key's come at once, as the key model queues them; the touch
// panel's as their times are spaced (reports 10 ms apart, strokes 1 s).
void plan_events(const std::vector<input_event>& evs, bool paced, InputDevice& d)
{
    long prev = -1;
    for (const auto& e : evs) {
        long t = e.input_event_sec * 1000000L + e.input_event_usec;
        long gap = paced && prev >= 0 ? t - prev : 0;
        prev = t;
        d.events.push_back("ev " + std::to_string(gap) + " " + std::to_string(e.type) + " " +
                           std::to_string(e.code) + " " + std::to_string(e.value));
    }
}

// A device of the healthy board that the kernel serves itself: what it
// must look like in the scenario to be the kernel's (the healthy line).
const Item* healthy_item(const Scenario& healthy, const std::string& key)
{
    for (const auto& it : healthy.items)
        if (it.key == key)
            return &it;
    return nullptr;
}

GuestPlan plan_guest(const Scenario& s, const Scenario& healthy)
{
    GuestPlan g;
    g.lines.push_back("cwd " + hex("/root"));
    g.cpio.dir("/root");
    // The motherboard's user LEDs in the kernel's device tree.
    constexpr int kernel_leds = 8;
    int leds = 0;
    auto refuse = [&](const Item& it, const std::string& why) {
        g.refused.push_back(printable(it.key) + " (" + printable(it.where) + "): " + why);
    };
    for (const auto& it : s.items) {
        // Programs, files and variables are keyed "program:NAME" and so on.
        std::string name = it.key.substr(it.key.find(':') + 1);
        switch (it.kind) {
        case Item::attr:
            g.cpio.file(it.key, it.text);
            g.lines.push_back("attr " + hex(it.key));
            break;
        case Item::attr_write_fails:
            refuse(it, "an attribute whose writes fail");
            break;
        case Item::program:
            g.cpio.file("/usr/bin/" + name, slurp(program_dir() + "/" + it.text), 0755);
            break;
        case Item::file:
            g.cpio.file("/root/" + name, it.text);
            break;
        case Item::env:
            g.lines.push_back("env " + hex(name) + " " + hex(it.text));
            break;
        case Item::unsetenv:
            break;   // the guest's environment holds only what the plan sets
        case Item::node: {
            const std::string& m = it.model;
            if (m == "framebuffer" || m == "vt0" || m == "vt" || m == "glamo") {
                const Item* h = healthy_item(healthy, it.key);
                if (!h || h->model != m || params_text(h->params) != params_text(it.params)) {
                    refuse(it, "the kernel's own device cannot be made to behave as '" + m + " " +
                                   printable(params_text(it.params)) + "'");
                    break;
                }
                if (m == "framebuffer") {
                    g.lines.push_back("dev " + hex(it.key) + " fb0");
                } else if (m == "glamo") {
                    g.lines.push_back("dev " + hex(it.key) + " mem");
                } else if (m == "vt0") {
                    g.lines.push_back("dev " + hex(it.key) + " tty0");
                    // The kernel's VTs, which VT_OPENQRY may name.
                    for (int n = 1; n <= 12; ++n)
                        g.lines.push_back("dev " + hex("/dev/tty" + std::to_string(n)) + " tty" +
                                          std::to_string(n));
                }
                else if (m == "vt")   // one of the kernel's VTs, also without tty0
                    g.lines.push_back("dev " + hex(it.key) + " " + it.key.substr(it.key.rfind('/') + 1));
            } else if (m == "evdev-key" || m == "evdev-touch") {
                bool touch = m == "evdev-touch";
                if (it.params.has("short") || it.params.has("error")) {
                    refuse(it, "a key device whose reads fail or come short (no evdev does that)");
                    break;
                }
                if (it.params.has("grab")) {
                    refuse(it, "a touch panel grabbed by another reader");
                    break;
                }
                InputDevice d;
                d.path = it.key;
                d.touch = touch;
                d.name = it.params.get("name", touch ? "boardsim touch panel" : "boardsim key");
                plan_events(touch ? touch_events(it.params) : key_events(it.params), touch, d);
                d.wait_ms = touch ? 0 : it.params.get_int("delay", 0);
                g.lines.push_back("input " + hex(d.path) + " " + hex(d.name) + " " + (touch ? "touch" : "key") +
                                  " " + std::to_string(d.wait_ms));
                g.lines.insert(g.lines.end(), d.events.begin(), d.events.end());
            } else if (m == "gps-receiver") {
                g.gps_port = it.key;
                g.lines.push_back("dev " + hex(it.key) + " ttyAMA1");
            } else if (m == "led") {
                // The kernel's LEDs (the motherboard's eight user LEDs) at
                // the board's paths: each takes a write as the kernel does.
                // Theirs is a GPIO's brightness, 0 or 1: a read after a
                // write of a larger value shows 1.
                if (++leds > kernel_leds) {
                    refuse(it, "more LEDs than the kernel's " + std::to_string(kernel_leds));
                    break;
                }
                g.lines.push_back("led " + hex(it.key) + " " + hex(it.params.get("brightness", "0")));
            } else if (m == "gps-power") {
                if (it.params.get("readback", "yes") == "none") {
                    refuse(it, "a power attribute that vanishes once written");
                    break;
                }
                g.lines.push_back("power " + hex(it.key));
            } else {
                refuse(it, "the model '" + printable(m) + "' has no counterpart on this kernel");
            }
            break;
        }
        }
    }
    return g;
}

// ---- a listening socket that qemu connects to
struct Listener {
    int fd = -1;
    std::string path;
    Listener(const std::string& dir, const std::string& name) : path(dir + "/" + name)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() >= sizeof a.sun_path)
            throw std::runtime_error("socket path too long: " + path);
        std::strcpy(a.sun_path, path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0)
            throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
};

void write_all(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = ::write(fd, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        off += static_cast<size_t>(w);
    }
}

std::string frame(char type, const std::string& payload)
{
    std::string f(1, type);
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        f += static_cast<char>(n >> (8 * i));
    return f + payload;
}

// The host end of the GPS power attribute: the model's FIFO, written
// (phase 1) and read back (phase 2) as the program in the guest did.  The
// read open blocks on purpose: it returns only once the model opens its
// end for writing, after it has taken what phase 1 wrote (a reader that
// came earlier would read those bytes itself).  The model serves its FIFO
// for the whole run.
std::string relay_power(Board& board, const std::string& path, const std::string& text)
{
    std::string fifo = board.host_path(path);
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    write_all(fd, text);
    close(fd);
    fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string back;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        back.append(buf, static_cast<size_t>(n));
    close(fd);
    return back;
}

// A PPM (P6) screendump as 8-bit RGB; false when it is not one.
bool read_ppm(const std::string& path, unsigned* w, unsigned* h, std::vector<uint8_t>* rgb)
{
    std::string d;
    try {
        d = slurp(path);
    } catch (const std::exception&) {
        return false;
    }
    unsigned maxv = 0;
    int used = 0;
    if (std::sscanf(d.c_str(), "P6 %u %u %u%n", w, h, &maxv, &used) != 3 || maxv != 255)
        return false;
    size_t off = static_cast<size_t>(used) + 1;
    size_t n = static_cast<size_t>(*w) * *h * 3;
    if (d.size() < off + n)
        return false;
    rgb->assign(d.begin() + static_cast<long>(off), d.begin() + static_cast<long>(off + n));
    return true;
}

class Machine {
public:
    Machine(const Options& o, Board& board, GuestPlan& plan, const std::string& vmdir, const std::string& initrd)
        : o_(o), board_(board), plan_(plan)
    {
        dir_ = temp_dir() + "/boardsim-vm." + std::to_string(getpid());
        fs::create_directories(dir_);
        ctl_l_ = std::make_unique<Listener>(dir_, "ctl");
        gps_l_ = std::make_unique<Listener>(dir_, "gps");
        con_l_ = std::make_unique<Listener>(dir_, "con");
        qmp_l_ = std::make_unique<Listener>(dir_, "qmp");
        std::string rd = dir_ + "/initrd.cpio";
        std::ofstream(rd, std::ios::binary) << initrd;
        std::vector<std::string> a = {
            "qemu-system-arm", "-M", "vexpress-a9", "-m", "256", "-no-reboot", "-nodefaults",
            "-display", "none", "-kernel", kernel(vmdir), "-dtb", vmdir + "/board.dtb",
            "-initrd", rd, "-append",
            // The kernel's crypto self tests take seconds under emulation and
            // test nothing of the board; a blinking cursor would make every
            // snapshot a new picture.
            "console=ttyAMA0 panic=-1 quiet cryptomgr.notests vt.global_cursor_default=0" + extra_append(),
            "-chardev", "socket,id=con,path=" + con_l_->path,
            "-chardev", "socket,id=gps,path=" + gps_l_->path,
            "-chardev", "socket,id=ctl,path=" + ctl_l_->path,
            "-chardev", "socket,id=qmp,path=" + qmp_l_->path,
            "-serial", "chardev:con", "-serial", "chardev:gps", "-serial", "chardev:ctl",
            "-serial", "null", "-mon", "chardev=qmp,mode=control"};
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setpgid(0, 0);
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
            setenv("QEMU_AUDIO_DRV", "none", 1);
            std::vector<char*> argv;
            for (auto& s : a)
                argv.push_back(const_cast<char*>(s.c_str()));
            argv.push_back(nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        ctl_ = accept_from(*ctl_l_);
        gps_ = accept_from(*gps_l_);
        if (gps_ >= 0)
            fcntl(gps_, F_SETFL, fcntl(gps_, F_GETFL) | O_NONBLOCK);
        con_ = accept_from(*con_l_);
        qmp_ = accept_from(*qmp_l_);
        if (ctl_ < 0 || gps_ < 0 || con_ < 0 || qmp_ < 0)
            throw std::runtime_error("qemu-system-arm did not start (is it installed? scripts/setup --vm)");
        qmp("{\"execute\":\"qmp_capabilities\"}");
    }

    ~Machine()
    {
        kill_qemu();
        for (int fd : {ctl_, gps_, con_, qmp_, gps_pty_})
            if (fd >= 0)
                close(fd);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void kill_qemu()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Runs to the guest program's end; boardsim's exit status.
    int run(int stops_fd)
    {
        if (!plan_.gps_port.empty()) {
            // The receiver's own pty (the testbed's node stands in for it
            // only inside the program's namespace).  Held for the whole run,
            // so the receiver talks to the guest's UART, whose kernel keeps
            // or drops what arrives.
            gps_pty_ = open(board_.device_path(plan_.gps_port).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            termios t{};
            if (gps_pty_ >= 0 && tcgetattr(gps_pty_, &t) == 0) {
                cfmakeraw(&t);
                tcsetattr(gps_pty_, TCSANOW, &t);
            }
        }
        auto t0 = clock_type::now();
        auto deadline = o_.timeout > 0 ? t0 + std::chrono::milliseconds(static_cast<long>(o_.timeout * 1000))
                                        : clock_type::time_point::max();
        auto stop_deadline = clock_type::time_point::max();
        // A kernel that hangs before the agent is up would otherwise keep a
        // station waiting for good when no --timeout is given.
        double boot_wait = boot_wait_seconds();
        auto boot_deadline = t0 + std::chrono::milliseconds(static_cast<long>(boot_wait * 1000));
        auto next_shot = clock_type::now();
        std::string ctl_in;
        bool qemu_gone = false;
        // The timeout and a stop signal end the run alike: the program gets
        // SIGTERM and stop_grace_ms to end in its own way (a runner writes
        // its reports then), and the machine goes at the grace's end or at
        // a second stop signal.
        auto ask_to_end = [&](clock_type::time_point now) {
            uint32_t sig = SIGTERM;
            write_all(ctl_, frame('K', std::string(reinterpret_cast<char*>(&sig), 4)));
            stop_deadline = now + std::chrono::milliseconds(stop_grace_ms);
        };
        while (true) {
            std::vector<pollfd> p = {{ctl_, POLLIN, 0}, {gps_, POLLIN, 0}, {con_, POLLIN, 0},
                                     {stops_fd, POLLIN, 0}, {gps_pty_, POLLIN, 0}};
            auto now = clock_type::now();
            auto until = std::min({deadline, stop_deadline, started_ ? deadline : boot_deadline});
            if (!o_.snapshots.empty())
                until = std::min(until, next_shot);
            long ms = until == clock_type::time_point::max()
                          ? 1000
                          : std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
            poll(p.data(), p.size(), static_cast<int>(std::min<long>(ms, 1000)));
            now = clock_type::now();
            if (now >= deadline) {
                timed_out_ = true;
                deadline = clock_type::time_point::max();
                if (stop_deadline == clock_type::time_point::max())
                    ask_to_end(now);
            }
            if (now >= stop_deadline)
                return end_status(-1);
            if (!started_ && now >= boot_deadline) {
                std::fprintf(stderr, "boardsim: the board's kernel did not start the board within %g s "
                                     "(is build-board/ from this checkout? scripts/board)\n", boot_wait);
                show_console_tail();
                return 2;
            }
            if (!o_.snapshots.empty() && now >= next_shot) {
                snapshot();
                next_shot = now + std::chrono::milliseconds(250);
            }
            if (p[3].revents & POLLIN) {
                signalfd_siginfo si{};
                if (::read(stops_fd, &si, sizeof si) == sizeof si) {
                    if (!stop_signal_)
                        stop_signal_ = static_cast<int>(si.ssi_signo);
                    if (stop_deadline != clock_type::time_point::max())
                        return end_status(-1);
                    ask_to_end(now);
                }
            }
            if (p[4].revents & POLLIN)
                pass(gps_pty_, gps_);
            if (p[1].revents & POLLIN)
                pass(gps_, gps_pty_);
            if (p[2].revents & (POLLIN | POLLHUP)) {
                char buf[4096];
                ssize_t n = ::read(con_, buf, sizeof buf);
                if (n > 0) {
                    console_.append(buf, static_cast<size_t>(n));
                    if (console_.size() > 65536)
                        console_.erase(0, console_.size() - 65536);
                }
            }
            if (p[0].revents & (POLLIN | POLLHUP)) {
                char buf[65536];
                ssize_t n = ::read(ctl_, buf, sizeof buf);
                if (n <= 0) {
                    qemu_gone = true;
                } else {
                    ctl_in.append(buf, static_cast<size_t>(n));
                    int status = -1;
                    if (frames(ctl_in, &status)) {
                        if (!o_.snapshots.empty())
                            snapshot();
                        std::fflush(stdout);
                        return end_status(status);
                    }
                }
            }
            if (qemu_gone) {
                std::fprintf(stderr, "boardsim: the board's kernel stopped without the program's exit status\n");
                show_console_tail();
                return stop_signal_ ? 128 + stop_signal_ : 2;
            }
        }
    }

    // boardsim's exit status once the run is over: the program's (its wait
    // status; -1 when it did not end in time), unless a stop signal or
    // the timeout ended the run.
    int end_status(int wait_status) const
    {
        if (timed_out_)
            std::fprintf(stderr, "boardsim: killed after %g s\n", o_.timeout);
        if (stop_signal_)
            return 128 + stop_signal_;
        if (timed_out_ || wait_status < 0)
            return 128 + SIGKILL;
        return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }

    std::vector<std::string> shots() const { return shots_; }

private:
    // The kernel's last words, for a boot that went wrong.
    void show_console_tail() const
    {
        std::string tail = console_.size() > 2000 ? console_.substr(console_.size() - 2000) : console_;
        std::fprintf(stderr, "%s", tail.c_str());
    }

    // Seconds the kernel has to lay the board out (BOARDSIM_VM_BOOT_WAIT;
    // a boot takes a few seconds here, tens on a loaded machine).
    static double boot_wait_seconds()
    {
        const char* e = std::getenv("BOARDSIM_VM_BOOT_WAIT");
        char* end = nullptr;
        double v = e && *e ? std::strtod(e, &end) : 0;
        return e && *e && end && !*end && v > 0 && v < 86400 ? v : 120;
    }

    // Words for the end of the kernel's command line (BOARDSIM_VM_APPEND),
    // for an engineer looking into a boot.
    static std::string extra_append()
    {
        const char* e = std::getenv("BOARDSIM_VM_APPEND");
        return e && *e ? std::string(" ") + e : std::string();
    }

    // The unpacked kernel spares the guest its own decompression (seconds
    // under emulation).
    static std::string kernel(const std::string& vmdir)
    {
        std::string unpacked = vmdir + "/uImage";
        return access(unpacked.c_str(), R_OK) == 0 ? unpacked : vmdir + "/vmlinuz";
    }

    static int accept_from(Listener& l)
    {
        pollfd p = {l.fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            return -1;
        return accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Bytes on the GPS line.  Both ends are non-blocking: what the far end
    // cannot take now (no one in the guest reads the port, so the UART's
    // FIFO stays full) is lost, as on a serial line without flow control.
    static void pass(int from, int to)
    {
        char buf[4096];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n > 0 && to >= 0) {
            ssize_t w = ::write(to, buf, static_cast<size_t>(n));
            (void)w;
        }
    }

    // One QMP command and its answer (events on the way are skipped).
    std::string qmp(const std::string& cmd)
    {
        if (qmp_in_.empty()) {
            // The greeting.
            read_qmp_line();
        }
        write_all(qmp_, cmd + "\n");
        while (true) {
            std::string line = read_qmp_line();
            if (line.empty() || line.find("\"return\"") != std::string::npos ||
                line.find("\"error\"") != std::string::npos)
                return line;
        }
    }

    std::string read_qmp_line()
    {
        while (true) {
            size_t nl = qmp_buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = qmp_buf_.substr(0, nl);
                qmp_buf_.erase(0, nl + 1);
                qmp_in_ = "y";
                return line;
            }
            pollfd p = {qmp_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return "";
            char buf[4096];
            ssize_t n = ::read(qmp_, buf, sizeof buf);
            if (n <= 0)
                return "";
            qmp_buf_.append(buf, static_cast<size_t>(n));
        }
    }

    // The screen now; saved when it differs from the last picture.
    void snapshot()
    {
        std::string ppm = dir_ + "/screen.ppm";
        unlink(ppm.c_str());
        qmp("{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + ppm + "\"}}");
        unsigned w = 0, h = 0;
        std::vector<uint8_t> rgb;
        if (!read_ppm(ppm, &w, &h, &rgb) || rgb == last_shot_)
            return;
        // The screen as the machine started is not a picture of the run.
        bool first = !seen_screen_;
        seen_screen_ = true;
        last_shot_ = rgb;
        if (first)
            return;
        std::string name = o_.exec.empty() ? o_.args[0] : o_.exec.substr(o_.exec.rfind('/') + 1);
        std::string file = o_.snapshots + "/" + name + "-" + std::to_string(shots_.size() + 1) + ".png";
        try {
            write_png(file, w, h, rgb);
            shots_.push_back(file);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "boardsim: snapshot lost: %s\n", e.what());
        }
    }

    // Takes the whole frames from in; true (and the wait status) at the
    // program's end.
    bool frames(std::string& in, int* status)
    {
        while (in.size() >= 5) {
            uint32_t n = 0;
            for (int i = 0; i < 4; ++i)
                n |= static_cast<uint32_t>(static_cast<unsigned char>(in[1 + i])) << (8 * i);
            if (in.size() < 5 + n)
                return false;
            char type = in[0];
            std::string payload = in.substr(5, n);
            in.erase(0, 5 + n);
            size_t nul = payload.find('\0');
            if (type == 'O') {
                std::fwrite(payload.data(), 1, payload.size(), stdout);
                std::fflush(stdout);
            } else if (type == 'E') {
                std::fwrite(payload.data(), 1, payload.size(), stderr);
            } else if (type == 'L') {
                std::fprintf(stderr, "boardsim: board: %s\n", printable(payload).c_str());
            } else if (type == 'P' && nul != std::string::npos) {
                std::string back = relay_power(board_, payload.substr(0, nul), payload.substr(nul + 1));
                write_all(ctl_, frame('R', back));
            } else if (type == 'A' && nul != std::string::npos) {
                board_.write(payload.substr(0, nul), payload.substr(nul + 1));
            } else if (type == 'S') {
                started_ = true;
            } else if (type == 'X' && n == 4) {
                std::memcpy(status, payload.data(), 4);
                return true;
            }
        }
        return false;
    }

    const Options& o_;
    Board& board_;
    GuestPlan& plan_;
    std::string dir_;
    std::unique_ptr<Listener> ctl_l_, gps_l_, con_l_, qmp_l_;
    pid_t pid_ = -1;
    int ctl_ = -1, gps_ = -1, con_ = -1, qmp_ = -1, gps_pty_ = -1;
    int stop_signal_ = 0;
    bool timed_out_ = false;   // --timeout ran out; the program was asked to end
    std::string console_, qmp_buf_, qmp_in_;
    std::vector<uint8_t> last_shot_;
    bool seen_screen_ = false;
    bool started_ = false;   // the agent has laid the board out
    std::vector<std::string> shots_;
};

std::string board_build_dir()
{
    const char* e = std::getenv("BOARDSIM_BOARD_BUILD");
    return e && *e ? e : std::string(BOARDSIM_SOURCE_DIR) + "/build-board";
}

std::string make_initrd(const std::string& bb, GuestPlan& g, const Options& o)
{
    std::string vmdir = bb + "/vm";
    Cpio& c = g.cpio;
    c.dir("/proc");
    c.dir("/tmp");
    c.chardev("/dev/console", 5, 1);
    c.chardev("/dev/null", 1, 3);
    c.chardev("/dev/zero", 1, 5);
    c.chardev("/dev/urandom", 1, 9);
    c.chardev("/dev/random", 1, 8);
    c.chardev("/dev/tty", 5, 0);
    c.chardev("/dev/ptmx", 5, 2);
    c.file("/init", slurp(bb + "/boardsim-agent"), 0755);
    c.file("/bin/busybox", slurp(vmdir + "/busybox"), 0755);
    c.link("/bin/sh", "busybox");
    c.file("/usr/bin/boardtest", slurp(bb + "/boardtest"), 0755);
    c.file("/usr/bin/boardrun", slurp(bb + "/boardrun"), 0755);
    std::ifstream names(bb + "/test-names");
    std::string name;
    while (std::getline(names, name))
        if (!name.empty())
            c.link("/usr/bin/" + name, "boardtest");
    for (const auto& e : fs::directory_iterator(vmdir + "/modules"))
        c.file("/boardsim/modules/" + e.path().filename().string(), slurp(e.path().string()));
    if (!o.exec.empty()) {
        g.lines.push_back("arg " + hex(o.exec));
    } else {
        g.lines.push_back("arg " + hex("boardtest"));
    }
    for (const auto& a : o.args)
        g.lines.push_back("arg " + hex(a));
    std::string plan;
    for (const auto& l : g.lines)
        plan += l + "\n";
    c.file("/boardsim/plan", plan);
    return c.finish();
}

} // namespace

int vm_main(const CommandLine& cl)
{
    Options o = cl;
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : stop_signals)
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    int status = 2;
    try {
        std::string bb = board_build_dir();
        for (const char* need : {"/boardtest", "/boardrun", "/boardsim-agent", "/vm/vmlinuz", "/vm/board.dtb"})
            if (access((bb + need).c_str(), R_OK) != 0)
                throw std::runtime_error("no " + bb + need + ": build the board first (scripts/board)");
        Scenario s = load_scenario(o.scenario);
        if (o.gps_log_given)
            replay_gps_log(s, "/dev/ttySAC1", o.gps_log);
        Scenario healthy = load_scenario("healthy");
        GuestPlan g = plan_guest(s, healthy);
        if (!g.refused.empty()) {
            for (const auto& r : g.refused)
                std::fprintf(stderr, "boardsim: --vm: cannot be made on this kernel: %s\n", r.c_str());
            return 2;
        }
        std::vector<std::string> keep;
        if (!o.snapshots.empty()) {
            std::error_code ec;
            fs::create_directories(o.snapshots, ec);
            keep.push_back(o.snapshots);
            o.snapshots = fs::absolute(o.snapshots).string();
        }
        // The host's half of the board (the GPS receiver and its power
        // attribute) is the plain board of the board build.
        setenv("BOARDTEST_EXE", (bb + "/boardtest").c_str(), 1);
        isolate_temporary_files(keep);
        Board board(s);
        std::string initrd = make_initrd(bb, g, o);
        std::vector<Model*> started;
        for (const auto& it : s.items)
            if (it.kind == Item::node && (it.model == "gps-receiver" || it.model == "gps-power"))
                if (Model* m = board.model(it.key))
                    started.push_back(m);
        // The power attribute first: the receiver hooks into it.
        for (auto* m : started)
            m->start();
        int sfd = signalfd(-1, &stops, SFD_CLOEXEC);
        {
            Machine vm(o, board, g, bb + "/vm", initrd);
            status = vm.run(sfd);
            vm.kill_qemu();
            for (const auto& f : vm.shots())
                std::fprintf(stderr, "boardsim: snapshot %s\n", f.c_str());
        }
        close(sfd);
        for (auto* m : started)
            m->stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boardsim: %s\n", e.what());
        status = 2;
    }
    return status;
}

} // namespace sim
