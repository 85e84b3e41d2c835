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

// Reads what is waiting; false once the descriptor has nothing more to give
// (end of file, or EIO from a master whose terminal nobody holds open).
bool drain(int fd, Str& sink)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

} // namespace

Outcome run_test(const RunRequest& r)
{
    Outcome o;
    o.limit = r.limit;
    auto fail_setup = [&](const Str& what) {
        const char* why = std::strerror(errno);
        o.start_failed = true;
        o.err = "boardrun: " + what + ": " + why + "\n";
        return o;
    };
    int master = open_master();
    if (master < 0)
        return fail_setup("cannot open a pseudo-terminal");
    const char* slave_name = ptsname(master);
    int slave = slave_name ? open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        close(master);
        return fail_setup("cannot open a pseudo-terminal");
    }
    // Bytes pass unchanged (no CR added before LF) and nothing echoes.
    termios tio{};
    if (tcgetattr(slave, &tio) == 0) {
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        tcsetattr(slave, TCSANOW, &tio);
    }
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ioctl(slave, TIOCSWINSZ, &ws);

    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(master);
        close(slave);
        return fail_setup("pipe");
    }

    // posix_spawn rather than fork: the test gets its own session (so that
    // its whole process group can be ended) with the terminal as its
    // controlling terminal, opened after setsid.  (It also works where fork
    // does not, as under qemu-arm.)
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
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
    char* argv[] = {const_cast<char*>(r.exe.c_str()), const_cast<char*>(r.name.c_str()), nullptr};
    double t0 = now_seconds();
    pid_t pid = -1;
    int spawn_error = posix_spawn(&pid, argv[0], &actions, &attr, argv, r.env ? r.env : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child holds the terminal from here on, so the master does not
    // see it closed before the test has run.
    close(slave);
    close(err_pipe[1]);
    if (spawn_error != 0) {
        close(master);
        close(err_pipe[0]);
        errno = spawn_error;
        return fail_setup("cannot run " + r.exe);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);

    pollfd fds[2] = {{master, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    Str* sinks[2] = {&o.out, &o.err};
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
            bool stop = r.stop && *r.stop;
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
            if (!drain(fds[i].fd, *sinks[i])) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) {
            drain(f.fd, *sinks[&f - fds]);
            close(f.fd);
        }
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
    return o;
}

} // namespace boardrun
