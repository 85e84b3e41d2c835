/*
 * Boots the machine, then keeps it running and serves one program at a time to clients that
 * connect to a listening socket. One poll loop watches the agent's control line, the serial lines,
 * the current client, new connections and stop signals, and deadlines held as time points decide
 * when to press a program harder. A request becomes a run frame on the control line, and the
 * agent's end frame becomes an "exit N" reply to the client. The descriptors of a run are held in
 * one record and closed when it ends, while the machine object outlives the run, so its per-run
 * fields are reset before the next.
 */
#include "machine.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kept.h"
#include "machine_internal.h"
#include "relays.h"
#include "wire.h"

namespace sim {

namespace machine_detail {

namespace {

// A run's argument vector (words[5...]) fits what the agent takes: a
// frame of at most FRAME_MAX_FROM_HOST bytes, at most 63 words.
bool fits_agent(const std::vector<std::string>& words)
{
    // Each word costs its length plus the NUL that ends it in the frame: "prog" and "-x" come to 5
    // + 3 = 8 bytes.
    size_t bytes = 0;
    for (size_t i = 5; i < words.size(); ++i)
        bytes += words[i].size() + 1;
    // The size is unsigned, so the subtraction needs at least five words; the caller checks for
    // six before it calls.
    return bytes <= FRAME_MAX_FROM_HOST && words.size() - 5 <= 63;
}

// What a kept board's keeper knows of the program it runs for a client.
struct KeptRun {
    int client = -1;   // the --on that asked (-1: gone; the program is being ended)
    int out = -1, err = -1, shots_dir = -1;
    bool active = false, name_shots = false;
    std::string shots_shown, shot_name;
    // The largest time point means "not set", so the earliest of the four can be taken without
    // asking which are in use.
    clock_type::time_point deadline = clock_type::time_point::max(), stop_deadline = deadline,
                           kill_deadline = deadline, next_shot = deadline;

    // Works through pointers so that each closed descriptor also becomes -1, which makes a second
    // call harmless and lets poll pass over the client's slot. The deadlines are left alone; a
    // caller that goes on serving must reset them itself.
    void close_all()
    {
        for (int* fd : {&client, &out, &err, &shots_dir})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        active = false;
    }
};

} // namespace

// Has two phases: a loop that waits for the agent to lay the board out, then the loop that serves
// runs. The return value is the keeper's exit status: 0 after a requested stop, 2 when the boot
// fails, the kernel stops or a program cannot be ended.
int Machine::serve(KeptBoard& k, int stops_fd)
{
    err_ = 2;
    k.booting(pid_);
    // The boot: as a one-shot run's, bounded, with the kernel's last words.
    std::string ctl_in;
    double boot_wait = boot_wait_seconds();
    auto boot_deadline = clock_type::now() + std::chrono::milliseconds(static_cast<long>(boot_wait * 1000));
    open_gps_pty();
    while (!started_) {
        std::vector<pollfd> p = {{ctl_, POLLIN, 0}, {gps_, POLLIN, 0}, {con_, POLLIN, 0}, {gps_pty_, POLLIN, 0}};
        // The 200 ms limit brings the loop round to the boot deadline even when every line is
        // silent.
        poll(p.data(), p.size(), 200);
        relay_lines(p[1], p[2], p[3]);
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            ssize_t n = ::read(ctl_, buf, sizeof buf);
            int status = -1;
            if (n <= 0) {
                std::fprintf(stderr, "boardsim: the board's kernel stopped before the board was up\n");
                show_console_tail();
                return 2;
            }
            // The buffer lives outside both loops, so a frame split between two reads, or begun
            // during the boot, is completed by later bytes.
            ctl_in.append(buf, static_cast<size_t>(n));
            take_frames(ctl_in, board_, ctl_, -1, 2, &started_, &status);
        }
        // The flag is tested first, so a board that came up in this very turn is not given up for
        // being late.
        if (!started_ && clock_type::now() >= boot_deadline) {
            std::fprintf(stderr, "boardsim: the board's kernel did not start the board within %g s "
                                 "(is build-board/ from this checkout? scripts/board)\n", boot_wait);
            show_console_tail();
            return 2;
        }
    }
    k.ready();

    KeptRun r;
    auto ask_program = [&](int sig) {
        uint32_t s = static_cast<uint32_t>(sig);
        // The signal number travels as its four raw bytes in the host's byte order.
        write_all(ctl_, frame(FRAME_SIGNAL, std::string(reinterpret_cast<char*>(&s), 4)));
    };
    // MSG_NOSIGNAL turns a write to a client that has left into an error; otherwise SIGPIPE could
    // end the keeper and the board with it.
    auto reply = [&](int fd, const std::string& msg) { send(fd, msg.data(), msg.size(), MSG_NOSIGNAL); };
    // The machine goes: the agent switches it off, else it is killed.
    auto power_off = [&]() {
        write_all(ctl_, frame(FRAME_POWER_OFF, ""));
        // Waits up to 50 times 100 ms, about 5 s, for qemu to exit by itself. Clearing the pid
        // once it is reaped ends the loop and keeps a stale pid from being waited for.
        for (int i = 0; i < 50 && pid_ > 0; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                pid_ = -1;
            else
                usleep(100000);
        }
        kill_qemu();
    };
    while (true) {
        auto now = clock_type::now();
        auto until = std::min({r.deadline, r.stop_deadline, r.kill_deadline, r.next_shot});
        // A deadline already past gives 0, so poll returns at once. With the cap of 1000 below,
        // the loop turns at least once a second and a long deadline cannot overflow poll's int.
        long ms = until == clock_type::time_point::max()
                      ? 1000
                      : std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
        std::vector<pollfd> p = {{ctl_, POLLIN, 0},     {gps_, POLLIN, 0},      {con_, POLLIN, 0},
                                 {gps_pty_, POLLIN, 0}, {k.listen_fd, POLLIN, 0}, {stops_fd, POLLIN, 0},
                                 {r.client, POLLIN, 0}};
        poll(p.data(), p.size(), static_cast<int>(std::min<long>(ms, 1000)));
        // Read again because poll may have slept up to a second, and the deadlines below must be
        // compared with the present.
        now = clock_type::now();
        relay_lines(p[1], p[2], p[3]);
        if (r.active) {
            // --timeout and a client's signal end the program as a one-shot
            // run does (SIGTERM, the grace); where a one-shot run switches
            // the machine off, a kept board kills the program's group and
            // stays up.
            if (now >= r.deadline) {
                timed_out_ = true;
                r.deadline = clock_type::time_point::max();
                // If a client's signal has already started the grace, the timeout does not
                // lengthen it.
                if (r.stop_deadline == clock_type::time_point::max()) {
                    ask_program(SIGTERM);
                    r.stop_deadline = now + std::chrono::milliseconds(stop_grace_ms);
                }
            }
            // With a timeout of 30 s and a program that ignores everything, SIGTERM goes at about
            // 30 s, SIGKILL at 35 s, and the board is given up at 40 s.
            if (now >= r.stop_deadline) {
                ask_program(SIGKILL);
                r.stop_deadline = clock_type::time_point::max();
                r.kill_deadline = now + std::chrono::milliseconds(stop_grace_ms);
            }
            if (now >= r.kill_deadline) {
                // The agent no longer answers: this board is of no more use.
                write_all(r.err, "boardsim: the board did not end the program; it is switched off\n");
                reply(r.client, "exit " + std::to_string(end_status(-1)));
                r.close_all();
                power_off();
                k.gone("the board did not end a program after SIGKILL");
                return 2;
            }
            if (r.shots_dir >= 0 && now >= r.next_shot) {
                // The client passed its directory as an open descriptor; the /proc path turns that
                // into a name files can be created under, for example /proc/self/fd/9.
                snapshot_to("/proc/self/fd/" + std::to_string(r.shots_dir), r.shots_shown, r.shot_name);
                r.next_shot = now + std::chrono::milliseconds(250);
            }
        }
        if (p[5].revents & POLLIN) {
            // The keeper itself is told to end: as --stop.
            signalfd_siginfo si{};
            (void)::read(stops_fd, &si, sizeof si);
            if (r.active)
                write_all(r.err, "boardsim: the board is switched off (its keeper got signal " +
                                     std::to_string(si.ssi_signo) + ")\n");
            r.close_all();
            power_off();
            k.remove();
            return 0;
        }
        if (p[6].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[64];
            ssize_t n = recv(r.client, buf, sizeof buf - 1, MSG_DONTWAIT);
            if (n > 0) {
                buf[n] = '\0';
                int sig = 0;
                // The client's signal is only recorded, as the first one seen; the program itself
                // is sent SIGTERM whatever the number.
                if (std::sscanf(buf, "sig %d", &sig) == 1 && sig > 0 && sig < 65) {
                    // A timeout's grace counts as a first request too, so a client's signal during
                    // it cuts the grace short.
                    bool second = stop_signal_ != 0 || r.stop_deadline != clock_type::time_point::max();
                    if (!stop_signal_)
                        stop_signal_ = sig;
                    if (second) {
                        r.stop_deadline = now;   // at once, as a second signal ends a one-shot run
                    } else {
                        ask_program(SIGTERM);
                        r.stop_deadline = now + std::chrono::milliseconds(stop_grace_ms);
                    }
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The client went without waiting for the end: so does the program.
                ask_program(SIGKILL);
                for (int* fd : {&r.client, &r.out, &r.err})
                    if (*fd >= 0) {
                        close(*fd);
                        *fd = -1;
                    }
                r.stop_deadline = clock_type::time_point::max();
                // A kill deadline already running is kept, so the client's leaving cannot postpone
                // it.
                if (r.kill_deadline == clock_type::time_point::max())
                    r.kill_deadline = now + std::chrono::milliseconds(stop_grace_ms);
            }
        }
        if (p[4].revents & POLLIN) {
            KeptRequest q;
            int c = accept_request(k.listen_fd, &q);
            if (c >= 0 && q.words.size() == 1 && q.words[0] == "stop") {
                if (r.active)
                    write_all(r.err, "boardsim: the board is switched off (boardsim --stop)\n");
                r.close_all();
                power_off();
                k.remove();
                // Sent only after the machine is off and the state removed, so a client that reads
                // "stopped" can rely on both.
                reply(c, "stopped");
                close(c);
                return 0;
            }
            if (c >= 0 && r.active) {
                reply(c, "busy");
                close(c);
                q.close_fds();
            } else if (c >= 0 && q.words.size() >= 6 && q.words[0] == "run" && q.fds.size() >= 2 &&
                       !fits_agent(q.words)) {
                write_all(q.fds[1], "boardsim: the program's arguments are too long for the board\n");
                reply(c, "exit 2");
                close(c);
                q.close_fds();
            } else if (c >= 0 && q.words.size() >= 6 && q.words[0] == "run" && q.fds.size() >= 2) {
                r.client = c;
                r.out = q.fds[0];
                r.err = q.fds[1];
                r.shots_dir = q.fds.size() > 2 ? q.fds[2] : -1;
                r.active = true;
                // Text that is no number reads as 0, which means no time limit; "2.5" gives a
                // deadline 2500 ms from now.
                double t = std::strtod(q.words[1].c_str(), nullptr);
                r.name_shots = q.words[2] == "named";
                r.shots_shown = q.words[3];
                r.shot_name = q.words[4];
                r.deadline = t > 0 ? now + std::chrono::milliseconds(static_cast<long>(t * 1000))
                                   : clock_type::time_point::max();
                r.stop_deadline = r.kill_deadline = clock_type::time_point::max();
                // Due at once, so the first picture is tried on the next turn and later ones
                // follow at 250 ms intervals.
                r.next_shot = r.shots_dir >= 0 ? now : clock_type::time_point::max();
                err_ = r.err;
                timeout_ = t;
                timed_out_ = false;
                stop_signal_ = 0;
                shots_.clear();
                seen_screen_ = false;
                last_shot_.clear();
                std::string argv;
                // Every word gets its own NUL, the last included, matching the count in
                // fits_agent.
                for (size_t i = 5; i < q.words.size(); ++i)
                    argv += q.words[i] + '\0';
                write_all(ctl_, frame(FRAME_RUN, argv));
            } else if (c >= 0) {
                close(c);
                q.close_fds();
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            ssize_t n = ::read(ctl_, buf, sizeof buf);
            if (n <= 0) {
                std::string why = "its kernel stopped";
                if (r.active) {
                    write_all(r.err, "boardsim: the board's kernel stopped without the program's exit status\n");
                    // A run that was being stopped by SIGINT (2) reports 130; one that was not
                    // reports 2.
                    reply(r.client, "exit " + std::to_string(stop_signal_ ? 128 + stop_signal_ : 2));
                }
                r.close_all();
                kill_qemu();
                // Keeps only the last 2000 bytes of the console, where a kernel's final messages
                // stand.
                std::string tail = console_.size() > 2000 ? console_.substr(console_.size() - 2000) : console_;
                k.gone(why + "\n" + tail);
                return 2;
            }
            ctl_in.append(buf, static_cast<size_t>(n));
            int status = -1;
            // Frames of no run (a program whose client went) go nowhere.
            while (take_frames(ctl_in, board_, ctl_, r.out, r.err, &started_, &status)) {
                if (!r.active)
                    continue;
                // A last picture shows the screen as the program left it; it has to come before
                // close_all closes the directory.
                if (r.shots_dir >= 0)
                    snapshot_to("/proc/self/fd/" + std::to_string(r.shots_dir), r.shots_shown, r.shot_name);
                int code = end_status(status);
                if (r.name_shots)
                    for (const auto& f : shots_)
                        write_all(r.err, "boardsim: snapshot " + f + "\n");
                reply(r.client, "exit " + std::to_string(code));
                r.close_all();
                // The run's error descriptor was just closed and its number may be reused, so
                // later messages must not go to it.
                err_ = -1;
                // The wait is computed from these even with no run active; one left in the past
                // would make poll return at once and the loop spin.
                r.deadline = r.stop_deadline = r.kill_deadline = r.next_shot = clock_type::time_point::max();
            }
        }
    }
}

} // namespace machine_detail

int keep_machine(const CommandLine& o, Board& board, GuestPlan& plan, const std::string& vmdir,
                 const std::string& initrd, int stops_fd, KeptBoard& k)
{
    // The machine is a local, so its destructor runs on every way out of serve, after the status
    // is known.
    machine_detail::Machine vm(o, board, plan, vmdir, initrd);
    return vm.serve(k, stops_fd);
}

} // namespace sim
