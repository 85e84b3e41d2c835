#include "machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "board.h"
#include "boardsim_options.h"
#include "guest_plan.h"
#include "machine_internal.h"
#include "relays.h"
#include "snapshots.h"
#include "wire.h"

namespace sim {

namespace machine_detail {

namespace fs = std::filesystem;

Listener::Listener(const std::string& dir, const std::string& name) : path(dir + "/" + name)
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

Listener::~Listener()
{
    if (fd >= 0)
        close(fd);
}

namespace {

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

} // namespace

Machine::Machine(const CommandLine& o, Board& board, GuestPlan& plan, const std::string& vmdir, const std::string& initrd)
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
        signal(SIGPIPE, SIG_DFL);   // a keeper ignores it; qemu gets the default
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

Machine::~Machine()
{
    kill_qemu();
    for (int fd : {ctl_, gps_, con_, qmp_, gps_pty_})
        if (fd >= 0)
            close(fd);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void Machine::kill_qemu()
{
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// The receiver's own pty (the testbed's node stands in for it only
// inside the program's namespace).  Held for the whole run (a kept
// board: its whole life), so the receiver talks to the guest's UART,
// whose kernel keeps or drops what arrives.
void Machine::open_gps_pty()
{
    if (plan_.gps_port.empty())
        return;
    gps_pty_ = open(board_.device_path(plan_.gps_port).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios t{};
    if (gps_pty_ >= 0 && tcgetattr(gps_pty_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(gps_pty_, TCSANOW, &t);
    }
}

// The GPS line and the console, whatever else the loop waits for.
void Machine::relay_lines(const pollfd& gps, const pollfd& con, const pollfd& pty)
{
    if (pty.revents & POLLIN)
        pass_bytes(gps_pty_, gps_);
    if (gps.revents & POLLIN)
        pass_bytes(gps_, gps_pty_);
    if (con.revents & (POLLIN | POLLHUP)) {
        char buf[4096];
        ssize_t n = ::read(con_, buf, sizeof buf);
        if (n > 0) {
            console_.append(buf, static_cast<size_t>(n));
            if (console_.size() > 65536)
                console_.erase(0, console_.size() - 65536);
        }
    }
}

// Runs to the guest program's end; boardsim's exit status.
int Machine::run(int stops_fd)
{
    open_gps_pty();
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
        write_all(ctl_, frame(FRAME_SIGNAL, std::string(reinterpret_cast<char*>(&sig), 4)));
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
        relay_lines(p[1], p[2], p[4]);
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            ssize_t n = ::read(ctl_, buf, sizeof buf);
            if (n <= 0) {
                qemu_gone = true;
            } else {
                ctl_in.append(buf, static_cast<size_t>(n));
                int status = -1;
                if (take_frames(ctl_in, board_, ctl_, 1, 2, &started_, &status)) {
                    // The program has ended, the console it gave back is
                    // on the screen: the last picture, from a machine the
                    // agent keeps on until it is told to switch off.
                    if (!o_.snapshots.empty())
                        snapshot();
                    std::string off = frame(FRAME_POWER_OFF, "");
                    (void)send(ctl_, off.data(), off.size(), MSG_NOSIGNAL);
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
int Machine::end_status(int wait_status) const
{
    if (timed_out_)
        write_all(err_, "boardsim: killed after " + seconds_text(timeout_) + " s\n");
    if (stop_signal_)
        return 128 + stop_signal_;
    if (timed_out_ || wait_status < 0)
        return 128 + SIGKILL;
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The kernel's last words, for a boot that went wrong.
void Machine::show_console_tail() const
{
    std::string tail = console_.size() > 2000 ? console_.substr(console_.size() - 2000) : console_;
    std::fprintf(stderr, "%s", tail.c_str());
}

// Seconds the kernel has to lay the board out (BOARDSIM_VM_BOOT_WAIT;
// a boot takes a few seconds here, tens on a loaded machine).
double Machine::boot_wait_seconds()
{
    const char* e = std::getenv("BOARDSIM_VM_BOOT_WAIT");
    char* end = nullptr;
    double v = e && *e ? std::strtod(e, &end) : 0;
    return e && *e && end && !*end && v > 0 && v < 86400 ? v : 120;
}

// Words for the end of the kernel's command line (BOARDSIM_VM_APPEND),
// for an engineer looking into a boot.
std::string Machine::extra_append()
{
    const char* e = std::getenv("BOARDSIM_VM_APPEND");
    return e && *e ? std::string(" ") + e : std::string();
}

// The unpacked kernel spares the guest its own decompression (seconds
// under emulation).
std::string Machine::kernel(const std::string& vmdir)
{
    std::string unpacked = vmdir + "/uImage";
    return access(unpacked.c_str(), R_OK) == 0 ? unpacked : vmdir + "/vmlinuz";
}

int Machine::accept_from(Listener& l)
{
    pollfd p = {l.fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1)
        return -1;
    return accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// One QMP command and its answer (events on the way are skipped).  Each
// command carries an id of its own: an answer that came too late for
// the command before (a screendump on a loaded machine) is skipped, not
// taken for this one's -- which would leave every later picture read
// before qemu has written it.
std::string Machine::qmp(const std::string& cmd)
{
    if (qmp_in_.empty()) {
        // The greeting.
        read_qmp_line();
    }
    std::string id = "\"id\":" + std::to_string(++qmp_id_);
    write_all(qmp_, cmd.substr(0, cmd.size() - 1) + "," + id + "}\n");
    while (true) {
        std::string line = read_qmp_line();
        if (line.empty())
            return line;
        line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
        if ((line.find("\"return\"") != std::string::npos || line.find("\"error\"") != std::string::npos) &&
            (line.find(id + "}") != std::string::npos || line.find(id + ",") != std::string::npos))
            return line;
    }
}

std::string Machine::read_qmp_line()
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

// "%g", as the one-shot run has always written its seconds.
std::string Machine::seconds_text(double s)
{
    char b[64];
    std::snprintf(b, sizeof b, "%g", s);
    return b;
}

// The screen now; saved when it differs from the last picture.
void Machine::snapshot()
{
    snapshot_to(o_.snapshots, o_.snapshots, o_.exec.empty() ? o_.args[0] : o_.exec.substr(o_.exec.rfind('/') + 1));
}

// ... written in the directory at path `into`, named as in `shown`.
void Machine::snapshot_to(const std::string& into, const std::string& shown, const std::string& name)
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
    std::string base = "/" + name + "-" + std::to_string(shots_.size() + 1) + ".png";
    try {
        write_png(into + base, w, h, rgb);
        shots_.push_back(shown + base);
    } catch (const std::exception& e) {
        write_all(err_, "boardsim: snapshot lost: " + std::string(e.what()) + "\n");
    }
}

} // namespace machine_detail

int run_machine(const CommandLine& o, Board& board, GuestPlan& plan, const std::string& vmdir,
                const std::string& initrd, int stops_fd, std::vector<std::string>* shots)
{
    machine_detail::Machine vm(o, board, plan, vmdir, initrd);
    int status = vm.run(stops_fd);
    vm.kill_qemu();
    *shots = vm.shots();
    return status;
}

} // namespace sim
