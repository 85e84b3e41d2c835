// boardsim --vm --keep NAME, --on NAME, --stop NAME: see kept.h.
#include "kept.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "board.h"
#include "boardsim_options.h"
#include "machine.h"
#include "relays.h"
#include "vm.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

const char* const state_dir_name = "boardsim-kept";

// Returns boardsim's failure status, so that a caller can report and leave in one statement.
int say_error(const std::string& what)
{
    std::fprintf(stderr, "boardsim: %s\n", what.c_str());
    return 2;
}

// A plain name: it becomes a directory's name, never a path.
bool plain_name(const std::string& n)
{
    // An empty name would stand for the root directory itself; "." and ".." fail below because a
    // dot is not among the allowed characters.
    if (n.empty() || n.size() > 64)
        return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// The user's runtime directory.
std::string runtime_dir()
{
    // A relative value is passed over as if unset. The next choice must be a real directory, since
    // lstat does not follow a link, and /run is left to root.
    const char* x = std::getenv("XDG_RUNTIME_DIR");
    if (x && *x == '/')
        return x;
    std::string u = "/run/user/" + std::to_string(geteuid());
    struct stat st {};
    if (lstat(u.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return u;
    if (geteuid() == 0)
        return "/run";
    throw std::runtime_error("no runtime directory for the kept boards: set XDG_RUNTIME_DIR");
}

// The directory of the kept boards, opened; -1 when there is none and
// make is false.  Refused unless it is the user's own and private, and not
// a link: whoever could write there could plant a socket or a board.
struct Root {
    int fd = -1;
    std::string path;
    ~Root()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Checks the runtime directory through a descriptor and then works relative to that descriptor, so
// the directory checked is the one used even if its path is renamed meanwhile. On return r.fd is
// open, or -1 if nothing is there and make is false; other failures throw.
void open_root(Root& r, bool make)
{
    std::string base = runtime_dir();
    int bfd = open(base.c_str(), O_DIRECTORY | O_CLOEXEC);
    if (bfd < 0)
        throw std::runtime_error("runtime directory " + printable(base) + ": " + std::strerror(errno));
    struct stat st {};
    fstat(bfd, &st);
    // A directory others may write without the sticky bit: they could
    // swap our directory for theirs.
    if ((st.st_uid != geteuid() && st.st_uid != 0) || ((st.st_mode & 022) && !(st.st_mode & S_ISVTX))) {
        close(bfd);
        throw std::runtime_error("runtime directory " + printable(base) +
                                 " is not safe (owned by another user, or writable by others)");
    }
    // EEXIST is the usual case after the first board; the checks below judge the directory whoever
    // made it.
    if (make && mkdirat(bfd, state_dir_name, 0700) != 0 && errno != EEXIST) {
        int e = errno;
        close(bfd);
        throw std::runtime_error("cannot make " + printable(base) + "/" + state_dir_name + ": " + std::strerror(e));
    }
    r.path = base + "/" + state_dir_name;
    r.fd = openat(bfd, state_dir_name, O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may change errno.
    int e = errno;
    close(bfd);
    if (r.fd < 0 && e == ENOENT && !make)
        return;
    if (r.fd < 0)
        throw std::runtime_error(printable(r.path) + ": " + std::strerror(e) + " (a link is never followed)");
    // Asks the opened descriptor, not the path. Any group or other bit refuses: mode 0750 & 077
    // leaves 050.
    if (fstat(r.fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077))
        throw std::runtime_error(printable(r.path) + " is not private (it must be the user's own, mode 0700)");
}

// A board's own directory in the root, checked as the root is.
int open_board_dir(const Root& r, const std::string& name)
{
    // Gives -1 when the directory cannot be opened, but throws when it opens and is not private,
    // so callers must be ready for both. The caller closes the descriptor.
    int fd = openat(r.fd, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077)) {
        close(fd);
        throw std::runtime_error(printable(r.path + "/" + name) +
                                 " is not private (it must be the user's own, mode 0700)");
    }
    return fd;
}

// An absent file and an empty one both read as "".
std::string read_at(int dirfd, const char* file)
{
    int fd = openat(dirfd, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

void write_at(int dirfd, const char* file, const std::string& text)
{
    // A file that cannot be opened is skipped silently; the caller gets no sign of it. An older
    // text is replaced, not added to.
    int fd = openat(dirfd, file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    write_all(fd, text);
    close(fd);
}

// The board's state, files and directory.
void remove_state(const Root& r, const std::string& name)
{
    // Works on a flat directory: unlinkat without AT_REMOVEDIR takes away files and sockets, and
    // the last call succeeds only once the directory is empty.
    int fd = openat(r.fd, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // fdopendir takes the descriptor over, so closedir closes it; it is closed by hand only
        // when fdopendir fails.
        if (DIR* d = fdopendir(fd)) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    unlinkat(fd, e->d_name, 0);
            closedir(d);
        } else {
            close(fd);
        }
    }
    unlinkat(r.fd, name.c_str(), AT_REMOVEDIR);
}

// none: no directory of that name; alive: somebody holds the lock; gone: the directory is there
// but its lock is free or missing.
enum class Found { none, alive, gone };

// Is the board there, and its keeper alive (it holds the lock for its
// whole life)?
Found look(const Root& r, const std::string& name)
{
    if (r.fd < 0)
        return Found::none;
    int dir = open_board_dir(r, name);
    if (dir < 0)
        return Found::none;
    int lock = openat(dir, "lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (lock < 0)
        return Found::gone;
    // Tries the lock without waiting. EWOULDBLOCK means another open of the file holds it; if the
    // lock is won instead, the close below gives it up at once, so looking leaves nothing locked.
    bool held = flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(lock);
    return held ? Found::alive : Found::gone;
}

// A board whose keeper is no more: said, with the note it left, and its
// state removed.
void clean_gone(const Root& r, const std::string& name, const std::string& who)
{
    int dir = open_board_dir(r, name);
    // Read before remove_state, which deletes the note with the rest.
    std::string note = dir >= 0 ? read_at(dir, "gone") : "";
    if (dir >= 0)
        close(dir);
    if (note.empty())
        note = "its keeper ended\n";
    if (note.back() != '\n')
        note += '\n';
    std::fprintf(stderr, "boardsim: %s %s: the board is gone (its state is removed): %s", who.c_str(), name.c_str(),
                 note.c_str());
    remove_state(r, name);
}

std::string socket_path(const Root& r, const std::string& name)
{
    return r.path + "/" + name + "/sock";
}

sockaddr_un address(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The comparison keeps a byte for the NUL: with Linux's 108-byte sun_path, a path of 107 bytes
    // still fits and one of 108 throws.
    if (path.size() >= sizeof a.sun_path)
        throw std::runtime_error("socket path too long: " + printable(path) + " (a shorter XDG_RUNTIME_DIR?)");
    std::strcpy(a.sun_path, path.c_str());
    return a;
}

// Returns a connected descriptor the caller must close, or -1 when nobody listens; a path too long
// for a socket throws instead.
int connect_keeper(const Root& r, const std::string& name)
{
    sockaddr_un a = address(socket_path(r, name));
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Sends the words and descriptors as one seqpacket message: {"stop"} goes out as five bytes, the
// NUL included. True means the whole message was taken.
bool send_request(int fd, const std::vector<std::string>& words, const std::vector<int>& fds)
{
    std::string msg;
    for (const auto& w : words)
        msg += w + '\0';
    iovec iov{msg.data(), msg.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // SCM_RIGHTS gives the receiver its own duplicates, so the sender may close its descriptors
    // once sendmsg returns.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        m.msg_control = control.data();
        m.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // Without MSG_NOSIGNAL a keeper that has just gone would end this process by SIGPIPE; now the
    // call fails and the caller can report it.
    return sendmsg(fd, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

// One answer of the keeper ("" at its end), waiting at most ms.
std::string answer(int fd, int ms)
{
    // A timeout, a closed connection and an error all come back as "", so a caller cannot tell
    // them apart.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return "";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

double boot_wait_seconds()
{
    const char* e = std::getenv("BOARDSIM_VM_BOOT_WAIT");
    char* end = nullptr;
    double v = e && *e ? std::strtod(e, &end) : 0;
    // The whole text must be a number above zero and below a day: "90" gives 90, while "90s", "0",
    // "-5" or an unset variable gives 120.
    return e && *e && end && !*end && v > 0 && v < 86400 ? v : 120;
}

// The keeper holds no descriptor of whoever started it (a caller's pipe
// would never see its end), and passes none to qemu.
void close_other_descriptors(const std::vector<int>& keep)
{
    // Numbers are gathered first and closed afterwards, since closing while reading would change
    // the directory being listed. The listing's own descriptor is in the list too; closedir has
    // closed it by then, and the second close just fails.
    std::vector<int> open_fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                open_fds.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    for (int fd : open_fds)
        if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end())
            close(fd);
}

} // namespace

// Clears the list as well, so a second call closes nothing twice.
void KeptRequest::close_fds()
{
    for (int fd : fds)
        close(fd);
    fds.clear();
}

// On success the caller owns both the returned connection and the descriptors in q->fds. On
// failure nothing is left open and q->fds is empty.
int accept_request(int listen_fd, KeptRequest* q)
{
    q->words.clear();
    q->fds.clear();
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        return -1;
    ucred cr{};
    socklen_t len = sizeof cr;
    pollfd p{c, POLLIN, 0};
    // The kernel, not the client, supplies the uid. The two-second limit keeps a client that
    // connects and says nothing from holding up the keeper.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.uid != geteuid() || poll(&p, 1, 2000) != 1) {
        close(c);
        return -1;
    }
    std::vector<char> buf(65536);
    iovec iov{buf.data(), buf.size()};
    // Aligned because cmsghdr structures are read in place. There is room for four descriptors;
    // on_main sends three at most.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // Received descriptors are marked close-on-exec on arrival, so a program the keeper starts
    // does not inherit them.
    ssize_t n = recvmsg(c, &m, MSG_CMSG_CLOEXEC);
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); n >= 0 && h; h = CMSG_NXTHDR(&m, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
            // The length includes the header: for three descriptors, CMSG_LEN(12) - CMSG_LEN(0) is
            // 12, and 12 / 4 gives 3.
            size_t k = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < k; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
                q->fds.push_back(fd);
            }
        }
    // A cut message is refused whole, as its last word or some descriptors would be missing; those
    // that did arrive must be closed here or they would leak.
    if (n <= 0 || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        q->close_fds();
        close(c);
        return -1;
    }
    // Splits at each NUL and keeps empty words, so positions stay fixed: without snapshots the
    // SHOTS_DIR word is empty, and SHOT_NAME must still be the fifth.
    for (size_t off = 0; off < static_cast<size_t>(n);) {
        size_t end = off;
        while (end < static_cast<size_t>(n) && buf[end] != '\0')
            ++end;
        q->words.emplace_back(buf.data() + off, end - off);
        off = end + 1;
    }
    return c;
}

// Prepares directory, lock and socket, forks the keeper, then waits until it is up. Setting up
// before the fork lets this process report such failures itself. Returns 0 when up, 2 on failure,
// or 128 plus the number of a stop signal.
int keep_main(const CommandLine& cl)
{
    const std::string& name = cl.keep;
    if (!plain_name(name))
        return say_error("--keep: '" + printable(name) + "' is not a board's name");
    Root r;
    int lock = -1, listener = -1, dir = -1;
    int pipefd[2] = {-1, -1}, readyfd[2] = {-1, -1};
    try {
        open_root(r, true);
        Found f = look(r, name);
        if (f == Found::alive)
            return say_error("--keep " + name + ": the board is kept already (boardsim --stop " + name + " first)");
        if (f == Found::gone)
            clean_gone(r, name, "--keep");
        // Creating the directory settles a race: of two --keep calls for one name, the later gets
        // EEXIST and stops here.
        if (mkdirat(r.fd, name.c_str(), 0700) != 0)
            return say_error("--keep " + name + ": " + std::strerror(errno));
        dir = open_board_dir(r, name);
        // The lock belongs to the open file, which the fork shares. The keeper thus goes on
        // holding it after this process closes its copy, and the kernel frees it when the keeper
        // ends, however that happens.
        lock = dir >= 0 ? openat(dir, "lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("--keep " + name + ": its lock: " + std::strerror(errno));
        sockaddr_un a = address(socket_path(r, name));
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 8) != 0)
            throw std::runtime_error("--keep " + name + ": its socket: " + std::strerror(errno));
        // pipefd carries the keeper's error output to this terminal; readyfd carries the single
        // byte that says the board is up.
        if (pipe2(pipefd, O_CLOEXEC) != 0 || pipe2(readyfd, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    } catch (const std::exception& e) {
        // dir is set only after this call made the directory, so a failure before that, such as a
        // bad root, removes nobody else's board.
        if (dir >= 0)
            remove_state(r, name);
        return say_error(e.what());
    }
    // Done before the fork, so that a stop signal arriving early waits for the signalfd below
    // instead of ending this process with a keeper half started.
    sigset_t stops = block_stop_signals();
    // Empties the stdio buffers, or both processes would hold the same text and could write it
    // twice.
    std::fflush(nullptr);
    pid_t keeper = fork();
    if (keeper < 0) {
        remove_state(r, name);
        return say_error(std::string("fork: ") + std::strerror(errno));
    }
    if (keeper == 0) {
        // The keeper: a session of its own (a terminal's ^C is not for it),
        // its words to --keep until the board is up, then to its log.
        setsid();
        int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(pipefd[1], 2);
        if (nul > 2)
            close(nul);
        // pipefd[1] is left out on purpose: its copy on descriptor 2 must be the keeper's last
        // one, so that replacing 2 later ends the pipe.
        close_other_descriptors({listener, lock, dir, r.fd, readyfd[1]});
        // A client that goes away should cost the keeper a failed write, not its life.
        signal(SIGPIPE, SIG_IGN);
        write_at(dir, "keeper.pid", std::to_string(getpid()) + "\n");
        KeptBoard k;
        k.listen_fd = listener;
        k.booting = [&](pid_t qemu) { write_at(dir, "qemu.pid", std::to_string(qemu) + "\n"); };
        // The order matters. The byte is written first; then dup2 onto 2 drops the last write end
        // of the words' pipe. The parent takes that end as its cue and looks for the byte without
        // waiting.
        k.ready = [&]() {
            write_all(readyfd[1], "R");
            close(readyfd[1]);
            int log = openat(dir, "log", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
            // Without a log the words go to /dev/null; descriptor 2 has to be replaced either way,
            // or the parent would wait on until its deadline.
            if (log < 0)
                log = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(log, 2);
            close(log);
        };
        k.gone = [&](const std::string& why) {
            // Nobody is let in any more; the next --on, --stop or --keep
            // says why and removes the rest.
            unlinkat(dir, "sock", 0);
            write_at(dir, "gone", why + "\n");
        };
        k.remove = [&]() { remove_state(r, name); };
        // The board's own options only: the pictures are each run's.
        CommandLine board = cl;
        board.snapshots.clear();
        int status = vm_keep(board, k);
        std::fflush(nullptr);
        // Leaves without running the exit handlers inherited from the parent.
        _exit(status);
    }
    // The parent's own write ends must go, or it would never see either pipe end. r.fd stays open,
    // as remove_state may need it.
    close(pipefd[1]);
    close(readyfd[1]);
    close(listener);
    close(lock);
    close(dir);
    // Until the keeper says the board is up (it lets go of the pipe) or
    // that it is not: bounded, even for a keeper that hangs.
    int sfd = signalfd(-1, &stops, SFD_CLOEXEC);
    using steady = std::chrono::steady_clock;
    // By default 120 + 150 = 270 seconds, so this limit lies beyond the boot wait itself.
    auto deadline = steady::now() + std::chrono::milliseconds(static_cast<long>((boot_wait_seconds() + 150) * 1000));
    int signo = 0;
    bool timed_out = false;
    while (true) {
        pollfd p[2] = {{pipefd[0], POLLIN, 0}, {sfd, POLLIN, 0}};
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (ms <= 0) {
            timed_out = true;
            break;
        }
        poll(p, 2, static_cast<int>(std::min<long>(ms, 1000)));
        // A stop signal wins over the keeper's words: with signo set the ready byte is not read,
        // and the board is taken down.
        if (p[1].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(sfd, &si, sizeof si) == sizeof si)
                signo = static_cast<int>(si.ssi_signo);
            break;
        }
        // POLLHUP can come with text still in the pipe; reading goes on until read returns 0, so
        // the last words are not lost.
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n <= 0)
                break;
            write_all(2, std::string(buf, static_cast<size_t>(n)));
        }
    }
    close(pipefd[0]);
    close(sfd);
    // The keeper says it is up before it lets go of its words' pipe.
    char up = 0;
    // If the keeper died without the byte, the closed pipe still makes poll return 1, but read
    // gives 0 and up stays 0.
    pollfd rp{readyfd[0], POLLIN, 0};
    if (!timed_out && !signo && poll(&rp, 1, 0) == 1 && read(readyfd[0], &up, 1) != 1)
        up = 0;
    close(readyfd[0]);
    int ws = 0;
    if (up == 'R') {
        std::fprintf(stderr, "boardsim: board %s is up (boardsim --on %s PROGRAM; boardsim --stop %s)\n", name.c_str(),
                     name.c_str(), name.c_str());
        return 0;
    }
    // Not up: the keeper (and with it its qemu) goes, and its state.
    kill(keeper, SIGKILL);
    waitpid(keeper, &ws, 0);
    remove_state(r, name);
    if (timed_out)
        return say_error("--keep " + name + ": the board was not up in time");
    // SIGINT, number 2, gives 130, as a shell would report it.
    return signo ? 128 + signo : 2;
}

// Hands the keeper this process's output descriptors and the run's words, then stays to pass stop
// signals on and to turn the keeper's answer into an exit status.
int on_main(const CommandLine& cl, bool name_snapshots)
{
    const std::string& name = cl.on;
    if (!plain_name(name))
        return say_error("--on: '" + printable(name) + "' is not a board's name");
    Root r;
    int c = -1, shots_dir = -1;
    std::string shown;
    try {
        open_root(r, false);
        Found f = look(r, name);
        if (f == Found::none)
            return say_error("--on " + name + ": no kept board of that name (boardsim --vm --keep " + name +
                             " keeps one)");
        if (f == Found::gone) {
            clean_gone(r, name, "--on");
            return 2;
        }
        c = connect_keeper(r, name);
        if (c < 0)
            return say_error("--on " + name + ": the board is going away");
        if (!cl.snapshots.empty()) {
            std::error_code ec;
            fs::create_directories(cl.snapshots, ec);
            // Made absolute because the keeper's working directory need not be this one.
            shown = fs::absolute(cl.snapshots, ec).lexically_normal().string();
            // "shots/" would otherwise give a double slash when a file name is added; "/" alone is
            // left as it is.
            if (!shown.empty() && shown.size() > 1 && shown.back() == '/')
                shown.pop_back();
            shots_dir = open(cl.snapshots.c_str(), O_DIRECTORY | O_CLOEXEC);
            // Not fatal: the program still runs, and the request says "-" for no pictures.
            if (shots_dir < 0)
                std::fprintf(stderr, "boardsim: no snapshots: %s: %s\n", printable(cl.snapshots).c_str(),
                             std::strerror(errno));
        }
    } catch (const std::exception& e) {
        return say_error(e.what());
    }
    // As on a one-shot board: TEST is boardtest's; --exec names a program
    // on the board's PATH.  The pictures are named after the test.
    std::string program = cl.exec_given ? cl.exec : "boardtest";
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name stays;
    // "/usr/bin/boardrun" gives "boardrun".
    std::string shot_name = program.substr(program.rfind('/') + 1);
    if (shot_name == "boardtest" && !cl.args.empty())
        shot_name = cl.args[0];
    char t[64];
    // Seventeen digits bring a double back exactly; plain %g would round it to six.
    std::snprintf(t, sizeof t, "%.17g", cl.timeout);
    const char* shots = shots_dir < 0 ? "-" : name_snapshots ? "named" : "quiet";
    // The order is the protocol's; the arguments come last because their number varies.
    std::vector<std::string> words = {"run", t, shots, shown, shot_name, program};
    words.insert(words.end(), cl.args.begin(), cl.args.end());
    // Output, error, then the directory if it could be opened; the shots word tells the keeper
    // whether to expect the third.
    std::vector<int> fds = {1, 2};
    if (shots_dir >= 0)
        fds.push_back(shots_dir);
    sigset_t stops = block_stop_signals();
    int sfd = signalfd(-1, &stops, SFD_CLOEXEC);
    std::fflush(nullptr);
    bool sent = send_request(c, words, fds);
    if (shots_dir >= 0)
        close(shots_dir);
    int signo = 0;
    // A request that could not be sent skips the loop and is reported below as a board that went
    // away.
    while (sent) {
        pollfd p[2] = {{c, POLLIN, 0}, {sfd, POLLIN, 0}};
        // No limit here: the timeout travels in the request, and a keeper that dies closes the
        // connection, which wakes this poll.
        poll(p, 2, -1);
        if (p[1].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(sfd, &si, sizeof si) == sizeof si) {
                // The first signal decides the exit status, but later ones are passed on too.
                if (!signo)
                    signo = static_cast<int>(si.ssi_signo);
                std::string m = "sig " + std::to_string(si.ssi_signo);
                send(c, m.data(), m.size(), MSG_NOSIGNAL);
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::string a = answer(c, 0);
            int code = 0;
            if (std::sscanf(a.c_str(), "exit %d", &code) == 1) {
                close(c);
                // A stop signal that came after the run still ends boardsim by its number.
                timespec now{};
                // The zero timespec makes this a look at what is pending, not a wait; with nothing
                // pending it returns -1 and the program's own status stands.
                int late = sigtimedwait(&stops, nullptr, &now);
                return late > 0 ? 128 + late : code;
            }
            if (a == "busy") {
                close(c);
                return say_error("--on " + name + ": the board runs another program now (one at a time)");
            }
            break;
        }
    }
    close(c);
    std::fprintf(stderr, "boardsim: --on %s: the board went away during the run\n", name.c_str());
    // The state is removed only if the lock is free; a keeper still on its way out is left to a
    // later command.
    if (look(r, name) == Found::gone)
        clean_gone(r, name, "--on");
    return signo ? 128 + signo : 2;
}

// Asks the keeper to stop, watches its lock to learn when it has ended, and kills it if that takes
// too long. A board already gone is tidied up and counts as success.
int stop_main(const CommandLine& cl)
{
    const std::string& name = cl.stop;
    if (!plain_name(name))
        return say_error("--stop: '" + printable(name) + "' is not a board's name");
    Root r;
    try {
        open_root(r, false);
        Found f = look(r, name);
        if (f == Found::none)
            return say_error("--stop " + name + ": no kept board of that name");
        if (f == Found::gone) {
            clean_gone(r, name, "--stop");
            return 0;
        }
        // The keeper's lock, opened here: it can be taken once the keeper
        // has ended (its state may be gone before).
        int dir = open_board_dir(r, name);
        int lock = dir >= 0 ? openat(dir, "lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
        // A missing pid file reads as "" and gives 0. The pid > 1 test below then matters: kill
        // with 0 would signal this process's own group.
        pid_t pid = dir >= 0 ? static_cast<pid_t>(std::atol(read_at(dir, "keeper.pid").c_str())) : 0;
        if (dir >= 0)
            close(dir);
        // Tries the lock every tenth of a second: ended(100) waits about ten seconds. With no lock
        // file to watch, the keeper counts as ended.
        auto ended = [&](int tenths) {
            for (int i = 0; i < tenths; ++i) {
                if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) == 0)
                    return true;
                usleep(100000);
            }
            return false;
        };
        int c = connect_keeper(r, name);
        // The answer's text is not used, only the wait of up to 20 seconds; the lock decides
        // whether the keeper has ended.
        if (c >= 0 && send_request(c, {"stop"}, {}))
            answer(c, 20000);
        if (c >= 0)
            close(c);
        // A keeper that does not end is ended here (its qemu dies with it).
        if (!ended(100) && pid > 1) {
            kill(pid, SIGKILL);
            ended(50);
        }
        if (lock >= 0)
            close(lock);
        // The keeper may have removed its state itself; this clears what a killed one left behind.
        if (look(r, name) != Found::none)
            remove_state(r, name);
    } catch (const std::exception& e) {
        return say_error(e.what());
    }
    return 0;
}

} // namespace sim
