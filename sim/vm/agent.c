/* boardsim-agent: the first process of the real-kernel board (the guest's
 * /init).  It loads the input modules, lays out the board's /dev from the
 * run's plan (written by boardsim on the host; wire.h), makes the keys and
 * the touch panel as uinput devices, puts the kernel's own LEDs at the
 * board's LED attributes, serves the GPS power attribute, runs the program
 * and carries its output and exit status to the host over the control
 * line (the third UART, raw; its frames are in wire.h).
 *
 * This file: the control line, the plan, the program's run.  The devices
 * the plan asks for are made by agent_devices.c. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "agent.h"

static int ctl = -1;
static pthread_mutex_t ctl_mu = PTHREAD_MUTEX_INITIALIZER;
struct input_dev devs[MAX_DEVS];
int ndevs;
static char* attrs[MAX_ITEMS];
static int nattrs;
char* leds[MAX_ITEMS];
char* led_start[MAX_ITEMS];
int nleds;
char* powers[MAX_ITEMS];
int npowers;
int power_reply[2] = {-1, -1};
static pid_t child = -1;
/* A kept board: the programs come one after another over the control line. */
static int kept;
static char* run_argv[64];
static int run_pending;


void write_all(int fd, const void* p, size_t n)
{
    const char* c = p;
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        c += w;
        n -= (size_t)w;
    }
}

void send_frame(char type, const void* p, size_t n)
{
    unsigned char h[FRAME_HEADER_SIZE] = {(unsigned char)type, (unsigned char)n, (unsigned char)(n >> 8),
                          (unsigned char)(n >> 16), (unsigned char)(n >> 24)};
    pthread_mutex_lock(&ctl_mu);
    write_all(ctl, h, FRAME_HEADER_SIZE);
    write_all(ctl, p, n);
    pthread_mutex_unlock(&ctl_mu);
}

void say(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof buf)
        n = sizeof buf - 1;
    if (ctl >= 0)
        send_frame(FRAME_LINE, buf, (size_t)n);
}

int read_full(int fd, void* p, size_t n)
{
    char* c = p;
    while (n > 0) {
        ssize_t r = read(fd, c, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        c += r;
        n -= (size_t)r;
    }
    return 0;
}

static void power_off(void)
{
    sync();
    reboot(RB_POWER_OFF);
    for (;;)
        pause();
}

/* Free text of the plan: hex, decoded in place. */
static char* unhex(char* s)
{
    size_t n = strlen(s) / 2;
    for (size_t i = 0; i < n; ++i) {
        unsigned v;
        if (sscanf(s + 2 * i, "%2x", &v) != 1)
            v = '?';
        s[i] = (char)v;
    }
    s[n] = '\0';
    return s;
}

/* The argument vector of a FRAME_RUN: words, each ended by NUL. */
static void take_run(char* buf, uint32_t n)
{
    for (int i = 0; run_argv[i]; ++i) {
        free(run_argv[i]);
        run_argv[i] = NULL;
    }
    int argc = 0;
    for (uint32_t off = 0; off < n && argc < 63;) {
        size_t len = strnlen(buf + off, n - off);
        run_argv[argc++] = strndup(buf + off, len);
        off += (uint32_t)len + 1;
    }
    run_pending = argc > 0;
}

static void read_plan(char*** argv_out, char** cwd_out)
{
    FILE* f = fopen(PLAN_FILE, "r");
    if (!f) {
        say("no plan");
        return;
    }
    static char* argv[64];
    int argc = 0;
    char line[8192];
    struct input_dev* cur = NULL;
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        char* w[8] = {0};
        int nw = 0;
        for (char* t = strtok(line, " "); t && nw < 8; t = strtok(NULL, " "))
            w[nw++] = t;
        if (nw == 0)
            continue;
        if (!strcmp(w[0], PLAN_DEV) && nw == 3) {
            node_like(unhex(w[1]), w[2]);
        } else if (!strcmp(w[0], PLAN_INPUT) && nw == 5 && ndevs < MAX_DEVS) {
            cur = &devs[ndevs++];
            memset(cur, 0, sizeof *cur);
            cur->fd = -1;
            snprintf(cur->path, sizeof cur->path, "%s", unhex(w[1]));
            snprintf(cur->name, sizeof cur->name, "%s", unhex(w[2]));
            cur->touch = !strcmp(w[3], "touch");
            cur->wait_ms = atol(w[4]);
            cur->evs = calloc(MAX_EVENTS, sizeof *cur->evs);
        } else if (!strcmp(w[0], PLAN_EVENT) && nw == 5 && cur && cur->nev < MAX_EVENTS) {
            struct ev* e = &cur->evs[cur->nev++];
            e->delay_us = atol(w[1]);
            e->type = (unsigned short)atoi(w[2]);
            e->code = (unsigned short)atoi(w[3]);
            e->value = atoi(w[4]);
        } else if (!strcmp(w[0], PLAN_ATTR) && nw == 2 && nattrs < MAX_ITEMS) {
            attrs[nattrs++] = strdup(unhex(w[1]));
        } else if (!strcmp(w[0], PLAN_LED) && nw == 3 && nleds < MAX_ITEMS && nattrs < MAX_ITEMS) {
            leds[nleds] = strdup(unhex(w[1]));
            led_start[nleds] = strdup(unhex(w[2]));
            attrs[nattrs++] = leds[nleds++];
        } else if (!strcmp(w[0], PLAN_POWER) && nw == 2 && npowers < MAX_ITEMS) {
            powers[npowers++] = strdup(unhex(w[1]));
        } else if (!strcmp(w[0], PLAN_ENV) && nw == 3) {
            setenv(unhex(w[1]), unhex(w[2]), 1);
        } else if (!strcmp(w[0], PLAN_CWD) && nw == 2) {
            *cwd_out = strdup(unhex(w[1]));
        } else if (!strcmp(w[0], PLAN_ARG) && nw == 2 && argc < 63) {
            argv[argc++] = strdup(unhex(w[1]));
        } else if (!strcmp(w[0], PLAN_KEEP) && nw == 1) {
            kept = 1;
        }
    }
    fclose(f);
    argv[argc] = NULL;
    *argv_out = argv;
}

static void send_attrs(void)
{
    for (int i = 0; i < nattrs; ++i) {
        char buf[65536];
        size_t n = strlen(attrs[i]) + 1;
        memcpy(buf, attrs[i], n);
        int fd = open(attrs[i], O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;   /* removed by the program: the host keeps its own */
        ssize_t r;
        while (n < sizeof buf && (r = read(fd, buf + n, sizeof buf - n)) > 0)
            n += (size_t)r;
        close(fd);
        send_frame(FRAME_ATTR, buf, n);
    }
}

/* One frame from the host. */
static int host_frame(void)
{
    unsigned char h[FRAME_HEADER_SIZE];
    if (read_full(ctl, h, FRAME_HEADER_SIZE) != 0)
        return -1;
    uint32_t n = h[1] | h[2] << 8 | h[3] << 16 | (uint32_t)h[4] << 24;
    if (n > FRAME_MAX_FROM_HOST)
        return -1;
    char* buf = malloc(n + 1);
    if (!buf || read_full(ctl, buf, n) != 0) {
        free(buf);
        return -1;
    }
    if (h[0] == FRAME_READ_BACK) {
        write_all(power_reply[1], &n, 4);
        write_all(power_reply[1], buf, n);
    } else if (h[0] == FRAME_SIGNAL && n == 4 && child > 0) {
        int sig;
        memcpy(&sig, buf, 4);
        kill(-child, sig);
    } else if (h[0] == FRAME_RUN && kept) {
        take_run(buf, n);
    } else if (h[0] == FRAME_POWER_OFF) {
        if (child > 0)
            kill(-child, SIGKILL);
        power_off();
    }
    free(buf);
    return 0;
}

/* A one-shot board after the program's exit status is sent: the host
 * takes its last picture of the screen (the console the program gave
 * back) from the running machine, then says FRAME_POWER_OFF.  Switching
 * off at once would race that picture: qemu quits with the machine, or
 * the display goes dark first.  A host that goes away, or says nothing
 * within END_WAIT_MS, is not waited for any longer. */
#define END_WAIT_MS 15000
static void end_when_host_says(void)
{
    tcdrain(ctl);
    struct timespec t0, now;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
        if (spent >= END_WAIT_MS)
            break;
        struct pollfd p = {ctl, POLLIN, 0};
        int r = poll(&p, 1, (int)(END_WAIT_MS - spent));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || host_frame() != 0)
            break;   /* FRAME_POWER_OFF does not come back here */
    }
    power_off();
}

/* The kernel's own file systems, where the program does not look for the
 * board's (its /sys and /dev are the plan's): proc, sysfs at /.sysfs,
 * devtmpfs at /.dev; pseudo-terminals (the station's runner gives each
 * test one) and /tmp. */
static void mount_filesystems(void)
{
    mount("proc", "/proc", "proc", 0, NULL);
    mkdir("/.sysfs", 0755);
    mount("sysfs", "/.sysfs", "sysfs", 0, NULL);
    mkdir("/.dev", 0755);
    mount("devtmpfs", "/.dev", "devtmpfs", 0, NULL);
    mkdir("/dev/pts", 0755);
    mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666,mode=0620");
    mkdir("/tmp", 01777);
    mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777");
}

/* The control line, raw; without it nothing reaches the host, so the
 * machine goes at once. */
static void open_control_line(void)
{
    ctl = open("/.dev/ttyAMA2", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ctl < 0)
        power_off();
    struct termios t;
    if (tcgetattr(ctl, &t) == 0) {
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(ctl, TCSANOW, &t);
    }
}

/* busybox's applets on the PATH. */
static void install_busybox(void)
{
    pid_t bb = fork();
    if (bb == 0) {
        execl("/bin/busybox", "busybox", "--install", "-s", "/bin", (char*)NULL);
        _exit(127);
    }
    waitpid(bb, NULL, 0);
}

/* A line on the console's VT, so that the screen shows text whenever the
 * VT is in text mode. */
static void greet_on_console(void)
{
    int vt = open("/.dev/tty1", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (vt < 0)
        return;
    struct utsname u;
    char line[200];
    int n = uname(&u) == 0 ? snprintf(line, sizeof line, "\r\nboardsim: the board on Linux %s (%s)\r\n", u.release, u.machine) : 0;
    if (n > 0)
        write_all(vt, line, (size_t)n);
    close(vt);
}

/* What the plan read asks for beyond its nodes: the input devices, the
 * LEDs, the power attributes (each a FIFO served by a thread of its own). */
static void make_devices(void)
{
    for (int i = 0; i < ndevs; ++i)
        create_input(&devs[i]);
    place_leds();
    if (pipe2(power_reply, O_CLOEXEC) != 0)
        say("pipe: %s", strerror(errno));
    for (int i = 0; i < npowers; ++i) {
        unlink(powers[i]);
        make_parents(powers[i]);
        if (mkfifo(powers[i], 0666) != 0) {
            say("cannot make %s: %s", powers[i], strerror(errno));
            continue;
        }
        pthread_t th;
        pthread_create(&th, NULL, serve_power, powers[i]);
        pthread_detach(th);
    }
}

/* The program in a session of its own (the host's signals go to its
 * process group), its output to the pipes' write ends. */
static void start_program(char** argv, const char* cwd, int out, int err)
{
    child = fork();
    if (child != 0)
        return;
    setsid();
    if (chdir(cwd) != 0)
        _exit(127);
    int nul = open("/dev/null", O_RDONLY);
    if (nul < 0)
        nul = open("/.dev/null", O_RDONLY);
    dup2(nul, 0);
    dup2(out, 1);
    dup2(err, 2);
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv);
    dprintf(2, "boardsim: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

/* What the program writes on either pipe, in frames of its kind. */
static void send_output(int i, const char* buf, ssize_t n)
{
    send_frame(i == 0 ? FRAME_STDOUT : FRAME_STDERR, buf, (size_t)n);
}

/* Relays the program's output and the host's frames, and feeds the input
 * devices, until the program has ended; gives its wait status. */
static int relay_program(int out, int err)
{
    int fds[2] = {out, err};
    fcntl(out, F_SETFL, O_NONBLOCK);
    fcntl(err, F_SETFL, O_NONBLOCK);
    int open_pipes = 2;
    int status = 0, ended = 0;
    while (open_pipes > 0) {
        struct pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {ctl, POLLIN, 0}};
        int wait = feed_inputs();
        if (wait < 0 || wait > 100)
            wait = 100;   /* the program's end is looked for as well */
        if (poll(p, 3, wait) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                send_output(i, buf, n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            } else {
                close(fds[i]);
                fds[i] = -1;
                --open_pipes;
            }
        }
        if (p[2].revents & POLLIN)
            host_frame();
        /* The program has ended: what it wrote is in the pipes; something
         * it left behind may hold them open for good, so they are emptied
         * once more and the run ends. */
        if (!ended && waitpid(child, &status, WNOHANG) == child) {
            ended = 1;
            for (int i = 0; i < 2; ++i) {
                char buf[4096];
                ssize_t n;
                while (fds[i] >= 0 && (n = read(fds[i], buf, sizeof buf)) > 0)
                    send_output(i, buf, n);
            }
            break;
        }
    }
    while (!ended && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0)
            close(fds[i]);
    return status;
}

/* A kept board: each program the host sends runs as a one-shot board's
 * does, on the devices laid out once; the keys and the touch panel give
 * their presses and strokes again to each program that opens them.  Ends
 * only with the machine (FRAME_POWER_OFF, or the host going away). */
static void serve_runs(const char* cwd)
{
    for (;;) {
        while (!run_pending)
            if (host_frame() != 0)
                power_off();
        run_pending = 0;
        rearm_inputs();
        int out[2], err[2];
        uint32_t st = 2 << 8;
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            say("pipe: %s", strerror(errno));
            send_frame(FRAME_EXIT, &st, 4);
            continue;
        }
        start_program(run_argv, cwd, out[1], err[1]);
        close(out[1]);
        close(err[1]);
        st = (uint32_t)relay_program(out[0], err[0]);
        child = -1;
        send_attrs();
        send_frame(FRAME_EXIT, &st, 4);
    }
}

int main(void)
{
    mount_filesystems();
    open_control_line();
    load_modules();
    install_busybox();
    greet_on_console();

    clearenv();
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("HOME", "/root", 1);
    setenv("TERM", "linux", 1);
    char** argv = NULL;
    char* cwd = "/";
    read_plan(&argv, &cwd);
    make_devices();

    send_frame(FRAME_STARTED, "", 0);
    if (kept)
        serve_runs(cwd);
    int out[2], err[2];
    if (!argv || !argv[0] || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        say("nothing to run");
        uint32_t st = 2 << 8;
        send_frame(FRAME_EXIT, &st, 4);
        end_when_host_says();
    }
    start_program(argv, cwd, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    uint32_t st = (uint32_t)relay_program(out[0], err[0]);
    send_attrs();
    send_frame(FRAME_EXIT, &st, 4);
    end_when_host_says();
    return 0;
}
