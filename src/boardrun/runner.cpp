#include "runner.h"

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace boardrun {

namespace {

double now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double since(double t0)
{
    return now_seconds() - t0;
}

int open_master()
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A private /dev (as on the simulated board) may lack the ptmx node
    // while devpts is mounted.
    if (fd < 0 && errno == ENOENT)
        fd = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what is waiting into the capture and the log; false once the
// descriptor has nothing more to give (end of file, or EIO from a master
// whose terminal nobody holds open).
bool drain(int fd, Capture& sink, const RunRequest& r, int stream)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.add(buf, static_cast<size_t>(n));
            if (r.output)
                r.output(stream, buf, static_cast<size_t>(n), r.output_context);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

// The test's standard output: a pseudo-terminal whose bytes pass
// unchanged (no CR added before LF) and that echoes nothing.
struct Terminal {
    int master = -1;
    int slave = -1;
    Str slave_name;
};

bool open_terminal(Terminal& t)
{
    t.master = open_master();
    if (t.master < 0)
        return false;
    // ptsname_r: with --overlap two tests start at once, and ptsname's
    // buffer is shared.
    char name[128];
    t.slave = ptsname_r(t.master, name, sizeof name) == 0 ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (t.slave < 0) {
        close(t.master);
        t.master = -1;
        return false;
    }
    t.slave_name = name;
    termios tio{};
    if (tcgetattr(t.slave, &tio) == 0) {
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        tcsetattr(t.slave, TCSANOW, &tio);
    }
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ioctl(t.slave, TIOCSWINSZ, &ws);
    return true;
}

// Starts boardtest NAME on the terminal, standard error into `err_fd`.
// posix_spawn rather than fork: the test gets its own session (so that
// its whole process group can be ended) with the terminal as its
// controlling terminal, opened after setsid.  (It also works where fork
// does not, as under qemu-arm.)  0 or the error number.
int spawn_test(const RunRequest& r, const Terminal& t, int err_fd, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, t.slave_name.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Whatever library opened a descriptor without close-on-exec (a
    // server's sockets, a database's connection), no test holds it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    List<char*> argv;
    for (const Str& w : r.prefix)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(r.exe.c_str()));
    argv.push_back(const_cast<char*>(r.name.c_str()));
    argv.push_back(nullptr);
    // A prefix (--via) is looked up on PATH like a shell's command word.
    char* const* env = r.env ? r.env : environ;
    int error = r.prefix.empty() ? posix_spawn(&pid, argv[0], &actions, &attr, argv.begin(), env)
                                 : posix_spawnp(&pid, argv[0], &actions, &attr, argv.begin(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return error;
}

// Follows a running test to its end: collects its two streams, ends it
// (its whole process group) at its limit or when asked to stop, and
// reaps it.  Closes both descriptors.
//
// The terminal stays open until the test has been reaped, even once it
// has nothing more to read: closing the master would hang the terminal up
// and send SIGHUP to a test that only closed its standard output.
void supervise(RunRequest& r, pid_t pid, double t0, int out_fd, int err_fd, Outcome& o)
{
    fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);
    fcntl(err_fd, F_SETFL, fcntl(err_fd, F_GETFL) | O_NONBLOCK);

    const int held[2] = {out_fd, err_fd};
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    Capture sinks[2];
    bool reaped = false;
    int status = 0;
    double term_at = -1;    // when SIGTERM went out
    bool killed = false;
    double drain_until = -1;  // after the exit: how long to wait for the last bytes

    for (;;) {
        double now = since(t0);
        if (!reaped) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                reaped = true;
                o.seconds = since(t0);
                // Whatever the test left running in its group goes too.
                kill(-pid, SIGKILL);
                drain_until = since(t0) + 2.0;
            }
        }
        if (!reaped) {
            bool stop = (r.stop && *r.stop) || (r.halt && *r.halt);
            if (term_at < 0 && (now >= r.limit || stop)) {
                if (stop)
                    o.interrupted = true;
                else
                    o.timed_out = true;
                kill(-pid, SIGTERM);
                term_at = now;
            } else if (term_at >= 0 && !killed && now >= term_at + r.grace) {
                kill(-pid, SIGKILL);
                killed = true;
            }
        }
        if (fds[0].fd < 0 && fds[1].fd < 0 && reaped)
            break;
        if (reaped && now >= drain_until)
            break;
        if (r.tick && !reaped)
            r.tick(now, r.tick_context);

        int wait_ms = 200;
        if (!reaped && term_at < 0) {
            double left = r.limit - now;
            if (left * 1000 < wait_ms)
                wait_ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
        }
        if (fds[0].fd < 0 && fds[1].fd < 0)
            wait_ms = 20;  // only the exit is awaited
        int n = poll(fds, 2, wait_ms);
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            if (!drain(fds[i].fd, sinks[i], r, i + 1))
                fds[i].fd = -1;  // read to its end: no longer polled
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0)
            drain(fds[i].fd, sinks[i], r, i + 1);
        close(held[i]);
    }
    o.out = sinks[0].text();
    o.err = sinks[1].text();
    if (!reaped) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        o.seconds = since(t0);
    }
    if (WIFEXITED(status)) {
        o.exited = true;
        o.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
    }
}

Outcome start_failed(Outcome o, const Str& what, int error)
{
    o.start_failed = true;
    o.err = "boardrun: " + what + ": " + std::strerror(error) + "\n";
    return o;
}

} // namespace

void Capture::add(const char* bytes, size_t n)
{
    total_ += n;
    size_t into_head = head_max - head_.size();
    if (into_head > n)
        into_head = n;
    head_.append(bytes, into_head);
    bytes += into_head;
    n -= into_head;
    if (n == 0)
        return;
    if (!ring_)
        ring_ = static_cast<char*>(grow(nullptr, tail_max));
    if (n > tail_max) {
        bytes += n - tail_max;
        n = tail_max;
    }
    ring_len_ = ring_len_ + n > tail_max ? tail_max : ring_len_ + n;
    while (n > 0) {
        size_t run = tail_max - ring_at_ < n ? tail_max - ring_at_ : n;
        std::memcpy(ring_ + ring_at_, bytes, run);
        ring_at_ = (ring_at_ + run) % tail_max;
        bytes += run;
        n -= run;
    }
}

Str Capture::text() const
{
    Str t = head_;
    unsigned long long left_out = total_ - head_.size() - ring_len_;
    if (left_out > 0)
        t += format("\n[boardrun: %llu bytes left out here]\n", left_out);
    size_t first = (ring_at_ + tail_max - ring_len_) % tail_max;
    for (size_t k = 0; k < ring_len_;) {
        size_t at = (first + k) % tail_max;
        size_t run = tail_max - at < ring_len_ - k ? tail_max - at : ring_len_ - k;
        t.append(ring_ + at, run);
        k += run;
    }
    return t;
}

Outcome run_test(RunRequest& r)
{
    Outcome o;
    o.limit = r.limit;
    Terminal t;
    if (!open_terminal(t))
        return start_failed(o, "cannot open a pseudo-terminal", errno);
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        int error = errno;
        close(t.master);
        close(t.slave);
        return start_failed(o, "pipe", error);
    }
    double t0 = now_seconds();
    pid_t pid = -1;
    int spawn_error = spawn_test(r, t, err_pipe[1], pid);
    // The child holds the terminal from here on, so the master does not
    // see it closed before the test has run.
    close(t.slave);
    close(err_pipe[1]);
    if (spawn_error != 0) {
        close(t.master);
        close(err_pipe[0]);
        return start_failed(o, "cannot run " + (r.prefix.empty() ? r.exe : r.prefix[0]), spawn_error);
    }
    supervise(r, pid, t0, t.master, err_pipe[0], o);
    return o;
}

} // namespace boardrun
