// Starts a command on a built board in private mount and PID namespaces:
// /dev holds only what the scenario gives, so no real device, console or
// VT of the host is ever reached, and whatever the program starts ends
// with it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "board.h"
#include "model.h"

namespace sim {

namespace {

// The standard character devices every board's /dev holds besides the
// scenario's nodes (Linux's memory devices, major 1).
struct StandardNode {
    const char* name;
    unsigned major, minor;
};
constexpr unsigned mem_major = 1;
constexpr StandardNode standard_nodes[] = {
    {"null", mem_major, 3}, {"zero", mem_major, 5},    {"full", mem_major, 7},
    {"random", mem_major, 8}, {"urandom", mem_major, 9},
};
constexpr size_t standard_node_count = sizeof standard_nodes / sizeof standard_nodes[0];

// The descriptors the namespace's first process keeps: the program's
// standard ones come first, then this one, then none.
constexpr int report_fd = 3;

// One entry of a plain board's /dev, made in the child: a directory, a
// symlink (src: its target), or a file of the testbed bound in (src).
struct DevEntry {
    enum Kind { dir, link, bind } kind;
    const char* src;
    const char* dst;
};

// What the child side does, prepared before the clone: the simulator has
// threads (umockdev's ioctl worker, device models), so between clone and
// exec only plain system calls are made.
struct ChildPlan {
    const char* devfs;
    const DevEntry* binds;         // host files bound over files of the board (src over dst)
    size_t bind_count;
    const DevEntry* dev_entries;   // plain board: its /dev beyond the standard nodes
    size_t dev_entry_count;
    const char* sys;               // the testbed's /sys, bound over /sys
    const char* nodes[standard_node_count];
    dev_t devs[standard_node_count];
    const char* pts;
    const char* ptmx;
    const char* workdir;
    const char* exe;
    char* const* argv;
    char* const* envp;
    int in, out, err;        // -1: keep ours
    int report;              // write end: the program's wait status and usage
    int lifeline, lifeline_keep;   // read end (hangs up when we are gone), our write end
    bool own_group;
};

// What the namespace's first process tells about the program.
struct Report {
    int status;
    rusage usage;
};

[[noreturn]] void child_fail(const char* what)
{
    const char* msg = std::strerror(errno);
    (void)!write(2, "boardsim: ", 10);
    (void)!write(2, what, std::strlen(what));
    (void)!write(2, ": ", 2);
    (void)!write(2, msg, std::strlen(msg));
    (void)!write(2, "\n", 1);
    _exit(127);
}

// A fork that runs no fork handlers (the child of a threaded process may
// not take the locks they take).
long raw_clone(unsigned long flags)
{
    return syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
}

// The board's /dev: a fresh tmpfs with the standard nodes and a devpts
// instance of its own (the program's terminals are the board's, and no
// terminal of the host can be reached), moved over /dev of our private
// mount namespace.  The host's ptys that stand for simulated serial ports
// and event devices are bound in first, each on its own node.  /sys is the
// testbed's, whatever the program: one the preload cannot reach (static,
// or started by such a one) sees the board's attributes, not the host's.
void make_board_dev(const ChildPlan& p)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail("make mounts private");
    for (size_t i = 0; i < p.bind_count; ++i)
        if (mount(p.binds[i].src, p.binds[i].dst, nullptr, MS_BIND, nullptr) != 0)
            child_fail("bind onto the board");
    if (mount("boardsim-dev", p.devfs, "tmpfs", MS_NOSUID, "mode=755") != 0)
        child_fail("mount tmpfs");
    for (size_t i = 0; i < standard_node_count; ++i)
        if (mknod(p.nodes[i], S_IFCHR | 0666, p.devs[i]) != 0)
            child_fail("mknod");
    if (mkdir(p.pts, 0755) != 0)
        child_fail("mkdir pts");
    if (mount("devpts", p.pts, "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
        child_fail("mount devpts");
    if (symlink("pts/ptmx", p.ptmx) != 0)
        child_fail("symlink ptmx");
    for (size_t i = 0; i < p.dev_entry_count; ++i) {
        const DevEntry& e = p.dev_entries[i];
        if (e.kind == DevEntry::dir) {
            if (mkdir(e.dst, 0755) != 0 && errno != EEXIST)
                child_fail("mkdir in /dev");
        } else if (e.kind == DevEntry::link) {
            if (symlink(e.src, e.dst) != 0)
                child_fail("symlink in /dev");
        } else {
            int fd = open(e.dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0)
                child_fail("file in /dev");
            close(fd);
            if (mount(e.src, e.dst, nullptr, MS_BIND, nullptr) != 0)
                child_fail("bind into /dev");
        }
    }
    if (mount(p.devfs, "/dev", nullptr, MS_MOVE, nullptr) != 0)
        child_fail("move /dev");
    if (p.sys && mount(p.sys, "/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        child_fail("bind /sys");
}

// Gives the program exactly descriptors 0-2 (ours, or the plan's) and
// keeps the report descriptor at report_fd, close-on-exec.
void arrange_descriptors(const ChildPlan& p)
{
    // Lift what is kept above everything it will be moved to.
    int in = p.in >= 0 ? fcntl(p.in, F_DUPFD_CLOEXEC, 10) : -1;
    int out = p.out >= 0 ? fcntl(p.out, F_DUPFD_CLOEXEC, 10) : -1;
    int err = p.err >= 0 ? fcntl(p.err, F_DUPFD_CLOEXEC, 10) : -1;
    int report = fcntl(p.report, F_DUPFD_CLOEXEC, 10);
    if ((p.in >= 0 && in < 0) || (p.out >= 0 && out < 0) || (p.err >= 0 && err < 0) || report < 0)
        child_fail("dup");
    if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0) ||
        (err >= 0 && dup2(err, 2) < 0) || dup3(report, report_fd, O_CLOEXEC) < 0)
        child_fail("dup2");
    if (syscall(SYS_close_range, report_fd + 1, ~0U, 0) != 0)
        child_fail("close_range");
}

// The program's own start: default signal dispositions, an empty signal
// mask, then the executable.
[[noreturn]] void program_main(const ChildPlan& p)
{
    close(report_fd);
    // Straight to the kernel: the C library keeps its own two real-time
    // signals out of reach of sigaction(), yet they may arrive ignored.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long long mask;   // the kernel's 64 signals
    } dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig)
        syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);   // fails for KILL, STOP
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (p.own_group)
        setpgid(0, 0);
    execve(p.exe, p.argv, p.envp);
    child_fail(p.exe);
}

// The program, as the namespace's first process knows it (0: not started).
volatile sig_atomic_t program_pid = 0;

// SIGTERM to the first process is the run's request to end: handed on to
// the program, which may end in its own way (write its reports) before
// the run is killed.
void forward_term(int)
{
    if (program_pid > 0)
        kill(program_pid, SIGTERM);
}

// The first process of the run's PID namespace.  It dies when we do
// (SIGKILL on its parent's death), builds the board's /dev, starts the
// program, reaps whatever the program leaves orphaned, hands SIGTERM on to
// the program, and reports the program's end.  Its own end kills
// everything still running in the namespace, so nothing the program
// started outlives the run.
[[noreturn]] void init_main(const ChildPlan& p)
{
    close(p.lifeline_keep);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        child_fail("prctl");
    pollfd parent = {p.lifeline, POLLIN, 0};
    if (poll(&parent, 1, 0) != 0)   // hung up: the parent is already gone
        _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);
    arrange_descriptors(p);
    make_board_dev(p);
    // The namespace's own /proc: /proc/PID then names the program's
    // processes by the numbers they see for themselves (a leak checker
    // reading /proc/<own pid>/task would otherwise read a stranger's).
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        child_fail("mount /proc");
    if (chdir(p.workdir) != 0)
        child_fail(p.workdir);
    // A SIGTERM that comes before the program exists waits for it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    struct sigaction fwd {};
    fwd.sa_handler = forward_term;
    fwd.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &fwd, nullptr);
    long pid = raw_clone(0);
    if (pid < 0)
        child_fail("clone");
    if (pid == 0)
        program_main(p);
    program_pid = static_cast<sig_atomic_t>(pid);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    for (;;) {
        Report r{};
        pid_t w = wait4(-1, &r.status, 0, &r.usage);
        if (w == pid) {
            (void)!write(report_fd, &r, sizeof r);
            _exit(0);
        }
        if (w < 0 && errno != EINTR)
            _exit(127);
    }
}

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
};

void make_pipe(Fd& read_end, Fd& write_end)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read_end.reset(p[0]);
    write_end.reset(p[1]);
}

// The run's C strings, kept alive for the child, and the plan that points
// into them.
struct ChildStrings {
    std::vector<std::string> argv_s, env_s, nodes;
    std::vector<char*> argv, envp;
    std::string devfs, pts, ptmx, workdir;
    std::string sys;                        // the testbed's /sys
    std::vector<std::string> entry_paths;   // plain board: /dev entries (src, dst pairs)
    std::vector<DevEntry> entries;
    std::vector<std::pair<std::string, std::string>> bind_paths;
    std::vector<DevEntry> binds;

    // A plain board's /dev: every entry of the testbed's dev directory
    // (ptys are symlinks into /dev/pts; files, FIFOs and sockets are bound
    // in as they are).
    void plain_dev(const std::string& root)
    {
        std::vector<std::pair<DevEntry::Kind, std::pair<std::string, std::string>>> found;
        std::vector<std::string> todo = {""};
        while (!todo.empty()) {
            std::string rel = todo.back();
            todo.pop_back();
            DIR* d = opendir((root + "/dev" + rel).c_str());
            if (!d)
                continue;
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                std::string r = rel + "/" + name, src = root + "/dev" + r, dst = devfs + r;
                struct stat st {};
                if (lstat(src.c_str(), &st) != 0)
                    continue;
                if (S_ISDIR(st.st_mode)) {
                    found.push_back({DevEntry::dir, {"", dst}});
                    todo.push_back(r);
                } else if (S_ISLNK(st.st_mode)) {
                    char target[4096];
                    ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
                    if (n > 0)
                        found.push_back({DevEntry::link, {std::string(target, static_cast<size_t>(n)), dst}});
                } else {
                    found.push_back({DevEntry::bind, {src, dst}});
                }
            }
            closedir(d);
        }
        // Found from the top down: a directory comes before what it holds.
        for (const auto& f : found) {
            entry_paths.push_back(f.second.first);
            entry_paths.push_back(f.second.second);
        }
        for (size_t i = 0; i < found.size(); ++i)
            entries.push_back({found[i].first, entry_paths[2 * i].c_str(), entry_paths[2 * i + 1].c_str()});
    }

    ChildStrings(const Command& cmd, const std::map<std::string, std::string>& env,
                 const std::string& devfs_dir, const std::string& testbed_root,
                 const std::vector<std::pair<std::string, std::string>>& bound, const std::string& wd)
        : argv_s(cmd.argv), devfs(devfs_dir), pts(devfs_dir + "/pts"), ptmx(devfs_dir + "/ptmx"),
          workdir(wd), sys(testbed_root + "/sys"), bind_paths(bound)
    {
        for (const auto& b : bind_paths)
            binds.push_back({DevEntry::bind, b.first.c_str(), b.second.c_str()});
        if (!cmd.empty_argv)
            for (auto& a : argv_s)
                argv.push_back(a.data());
        argv.push_back(nullptr);
        for (const auto& kv : env)
            env_s.push_back(kv.first + "=" + kv.second);
        for (auto& e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        for (const auto& n : standard_nodes)
            nodes.push_back(devfs + "/" + n.name);
    }

    ChildPlan plan(const Command& cmd, bool own_group)
    {
        ChildPlan p{};
        p.devfs = devfs.c_str();
        p.binds = binds.data();
        p.bind_count = binds.size();
        p.ptmx = ptmx.c_str();
        for (size_t i = 0; i < standard_node_count; ++i) {
            p.nodes[i] = nodes[i].c_str();
            p.devs[i] = makedev(standard_nodes[i].major, standard_nodes[i].minor);
        }
        p.pts = pts.c_str();
        p.dev_entries = entries.data();
        p.dev_entry_count = entries.size();
        p.sys = sys.c_str();
        p.workdir = workdir.c_str();
        p.exe = cmd.exe.c_str();
        p.argv = argv.data();
        p.envp = envp.data();
        p.own_group = own_group;
        p.in = p.out = p.err = -1;
        return p;
    }
};

// The device models run while the program does: started on construction,
// stopped on destruction, however the run ends.
struct ModelsRunning {
    std::vector<std::pair<std::string, std::unique_ptr<Model>>>& models;
    explicit ModelsRunning(std::vector<std::pair<std::string, std::unique_ptr<Model>>>& m) : models(m)
    {
        for (auto& each : models)
            each.second->start();
    }
    ~ModelsRunning()
    {
        for (auto& each : models)
            each.second->stop();
    }
};

// The namespace's first process: killed and reaped if the run is left by
// an exception.
struct FirstProcess {
    pid_t pid;
    bool reaped = false;
    ~FirstProcess()
    {
        if (!reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A descriptor that reads the given signals (none: -1).
int signal_reader(const std::vector<int>& signals)
{
    if (signals.empty())
        return -1;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals)
        sigaddset(&set, sig);
    int fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    return fd;
}

double seconds_of(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Watches the run: the output pipes (capture mode), the namespace's first
// process, the deadline and the stop signals.  On the deadline or a stop
// signal the program gets SIGTERM, and the namespace is killed `grace`
// seconds later if the program has not ended by then (at once on a second
// stop signal).  Returns once the first process has ended and the pipes
// are drained.
void watch(pid_t init, int pidfd, Fd& out, Fd& err, int sigfd, double timeout, double grace, RunResult& r)
{
    using clock = std::chrono::steady_clock;
    auto after = [](double seconds) {
        return clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    };
    clock::time_point deadline = after(timeout);
    clock::time_point kill_at{};
    std::string* sinks[2] = {&r.out, &r.err};
    Fd* pipes[2] = {&out, &err};
    bool ended = false, asked = false, killed = false;
    auto ask_to_end = [&] {
        asked = true;
        kill(init, SIGTERM);   // handed on to the program
        kill_at = after(grace);
    };
    auto kill_all = [&] {
        killed = true;
        kill(init, SIGKILL);
    };
    auto ms_until = [](clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - clock::now()).count();
    };
    while (!ended || out.fd >= 0 || err.fd >= 0) {
        if (timeout > 0 && !ended && !asked && ms_until(deadline) <= 0) {
            r.timed_out = true;
            ask_to_end();
        }
        if (asked && !ended && !killed && ms_until(kill_at) <= 0)
            kill_all();
        long long left = -1;
        if (timeout > 0 && !asked)
            left = std::max<long long>(ms_until(deadline), 0);
        else if (asked && !killed)
            left = std::max<long long>(ms_until(kill_at), 0);
        int wait_ms = ended || left < 0 ? -1 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
        pollfd fds[4] = {{ended ? -1 : pidfd, POLLIN, 0},
                         {out.fd, POLLIN, 0},
                         {err.fd, POLLIN, 0},
                         {killed ? -1 : sigfd, POLLIN, 0}};
        int n = poll(fds, 4, wait_ms);
        if (n < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (n <= 0)
            continue;
        if (fds[0].revents)
            ended = true;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i + 1].revents)
                continue;
            char buf[4096];
            ssize_t got = ::read(pipes[i]->fd, buf, sizeof buf);
            if (got > 0)
                sinks[i]->append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                pipes[i]->reset();
        }
        if (fds[3].revents) {
            signalfd_siginfo info{};
            if (::read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (!r.stop_signal)
                    r.stop_signal = static_cast<int>(info.ssi_signo);
                if (asked)
                    kill_all();
                else
                    ask_to_end();
            }
        }
    }
}

} // namespace

RunResult Board::start(const Command& cmd, const std::map<std::string, std::string>& env,
                       const RunOptions& options)
{
    std::string root = umockdev_testbed_get_root_dir(testbed_);
    ChildStrings strings(cmd, env, devfs_, root, binds_, options.workdir.empty() ? work_ : options.workdir);
    if (plain())
        strings.plain_dev(root);
    ChildPlan plan = strings.plan(cmd, options.capture);
    Fd out_r, out_w, err_r, err_w, devnull, report_r, report_w, life_r, life_w;
    if (options.capture) {
        make_pipe(out_r, out_w);
        make_pipe(err_r, err_w);
        devnull.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        plan.in = devnull.fd;
        plan.out = out_w.fd;
        plan.err = err_w.fd;
    }
    make_pipe(report_r, report_w);
    make_pipe(life_r, life_w);
    plan.report = report_w.fd;
    plan.lifeline = life_r.fd;
    plan.lifeline_keep = life_w.fd;
    Fd stops(signal_reader(options.stop_signals));

    ModelsRunning running(models_);
    RunResult r;
    auto t0 = std::chrono::steady_clock::now();
    long init = raw_clone(CLONE_NEWPID | CLONE_NEWNS);
    if (init == 0)
        init_main(plan);
    if (init < 0)
        throw std::runtime_error(std::string("cannot start the board's namespaces (boardsim needs root): ") +
                                 std::strerror(errno));
    FirstProcess first{static_cast<pid_t>(init)};
    for (Fd* theirs : {&out_w, &err_w, &devnull, &report_w, &life_r})
        theirs->reset();
    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, first.pid, 0)));
    if (pidfd.fd < 0)
        throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    watch(first.pid, pidfd.fd, out_r, err_r, stops.fd, options.timeout, options.grace, r);
    int status = 0;
    rusage usage{};
    while (wait4(first.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    first.reaped = true;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // The program's end as the first process saw it; without a report (the
    // namespace was killed, or could not be set up) the first process's own.
    Report rep{};
    if (::read(report_r.fd, &rep, sizeof rep) == static_cast<ssize_t>(sizeof rep)) {
        status = rep.status;
        usage = rep.usage;
    }
    r.cpu_seconds = seconds_of(usage);
    r.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signaled = true;
        r.status = 128 + WTERMSIG(status);
    }
    return r;
}

} // namespace sim
