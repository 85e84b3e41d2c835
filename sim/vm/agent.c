/* boardsim-agent: the first process of the real-kernel board (the guest's
 * /init).  It loads the input modules, lays out the board's /dev from the
 * run's plan (/boardsim/plan, written by boardsim on the host), makes the
 * keys and the touch panel as uinput devices, puts the kernel's own LEDs
 * at the board's LED attributes, serves the GPS power attribute, runs the
 * program and carries its output and exit status to
 * the host over the control line (the third UART, raw).
 *
 * Frames on the control line: one type byte, a 32-bit little-endian
 * length, the payload.
 *   to the host:   O stdout bytes, E stderr bytes, L a line for boardsim's
 *                  stderr, P power attribute write (path NUL text),
 *                  A attribute after the run (path NUL contents),
 *                  S the board is laid out and the program starts,
 *                  X exit status (4 bytes: the wait status)
 *   from the host: R the power attribute's read-back text, K a signal
 *                  number (4 bytes) for the program's process group
 *
 * The plan is one item per line, words separated by blanks, free text as
 * hex: see sim/vm/host.cpp, which writes it.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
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
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define MAX_DEVS 8
#define MAX_EVENTS 4096
#define MAX_ITEMS 64

struct ev {
    long delay_us; /* before this event, from the previous one */
    unsigned short type, code;
    int value;
};

struct input_dev {
    char path[256];
    char name[80];
    int touch;
    int fd;            /* uinput */
    int opened_seen;   /* the program has opened the node */
    long wait_ms;      /* after the open, before the first event */
    struct ev* evs;
    int nev, next;
    long long due_us;  /* when the next event is due */
};

static int ctl = -1;
static pthread_mutex_t ctl_mu = PTHREAD_MUTEX_INITIALIZER;
static struct input_dev devs[MAX_DEVS];
static int ndevs;
static char* attrs[MAX_ITEMS];
static int nattrs;
static char* leds[MAX_ITEMS];
static char* led_start[MAX_ITEMS];
static int nleds;
static char* powers[MAX_ITEMS];
static int npowers;
static int power_reply[2] = {-1, -1};
static pid_t child = -1;

static void write_all(int fd, const void* p, size_t n)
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

static void send_frame(char type, const void* p, size_t n)
{
    unsigned char h[5] = {(unsigned char)type, (unsigned char)n, (unsigned char)(n >> 8),
                          (unsigned char)(n >> 16), (unsigned char)(n >> 24)};
    pthread_mutex_lock(&ctl_mu);
    write_all(ctl, h, 5);
    write_all(ctl, p, n);
    pthread_mutex_unlock(&ctl_mu);
}

static void say(const char* fmt, ...)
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
        send_frame('L', buf, (size_t)n);
}

static int read_full(int fd, void* p, size_t n)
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

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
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

static void make_parents(const char* path)
{
    char buf[512];
    snprintf(buf, sizeof buf, "%s", path);
    for (char* p = buf + 1; *p; ++p) {
        if (*p == '/') {
            *p = '\0';
            mkdir(buf, 0755);
            *p = '/';
        }
    }
}

/* A node at path with the device number of the kernel's /.dev/NAME. */
static void node_like(const char* path, const char* name)
{
    char from[256];
    struct stat st;
    snprintf(from, sizeof from, "/.dev/%s", name);
    if (stat(from, &st) != 0) {
        say("no %s on this kernel: %s left out", name, path);
        return;
    }
    make_parents(path);
    unlink(path);
    if (mknod(path, (st.st_mode & S_IFMT) | 0666, st.st_rdev) != 0)
        say("cannot make %s: %s", path, strerror(errno));
}

/* Directory entries in the order of their names, dot files left out. */
static int visible(const struct dirent* e)
{
    return e->d_name[0] != '.';
}

static int by_name(const struct dirent** a, const struct dirent** b)
{
    return strcmp((*a)->d_name, (*b)->d_name);
}

static void load_modules(void)
{
    /* Named NN-name.ko: loaded in that order, dependencies first. */
    struct dirent** names = NULL;
    int n = scandir("/boardsim/modules", &names, visible, by_name);
    for (int i = 0; i < n; ++i) {
        char p[600];
        snprintf(p, sizeof p, "/boardsim/modules/%s", names[i]->d_name);
        int fd = open(p, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || syscall(SYS_finit_module, fd, "", 0) != 0)
            if (errno != EEXIST)
                say("cannot load %s: %s", names[i]->d_name, strerror(errno));
        if (fd >= 0)
            close(fd);
        free(names[i]);
    }
    free(names);
}

static void set_bit_ioctl(int fd, unsigned long req, int bit)
{
    if (ioctl(fd, req, bit) != 0)
        say("uinput ioctl %lx %d: %s", req, bit, strerror(errno));
}

/* The input device as uinput makes it, put at the board's path. */
static void create_input(struct input_dev* d)
{
    d->fd = open("/.dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (d->fd < 0) {
        say("no uinput: %s left out (%s)", d->path, strerror(errno));
        return;
    }
    struct uinput_setup setup;
    memset(&setup, 0, sizeof setup);
    setup.id.bustype = BUS_HOST;
    setup.id.vendor = 0xffff;
    setup.id.product = d->touch ? 2 : 1;
    snprintf(setup.name, sizeof setup.name, "%s", d->name);
    set_bit_ioctl(d->fd, UI_SET_EVBIT, EV_SYN);
    set_bit_ioctl(d->fd, UI_SET_EVBIT, EV_KEY);
    if (d->touch) {
        set_bit_ioctl(d->fd, UI_SET_EVBIT, EV_ABS);
        set_bit_ioctl(d->fd, UI_SET_KEYBIT, BTN_TOUCH);
        set_bit_ioctl(d->fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT);
        static const int axes[3][2] = {{ABS_X, 1023}, {ABS_Y, 1023}, {ABS_PRESSURE, 255}};
        for (int i = 0; i < 3; ++i) {
            struct uinput_abs_setup a;
            memset(&a, 0, sizeof a);
            a.code = (unsigned short)axes[i][0];
            a.absinfo.maximum = axes[i][1];
            set_bit_ioctl(d->fd, UI_SET_ABSBIT, axes[i][0]);
            if (ioctl(d->fd, UI_ABS_SETUP, &a) != 0)
                say("UI_ABS_SETUP: %s", strerror(errno));
        }
    }
    for (int i = 0; i < d->nev; ++i)
        if (d->evs[i].type == EV_KEY)
            set_bit_ioctl(d->fd, UI_SET_KEYBIT, d->evs[i].code);
    if (ioctl(d->fd, UI_DEV_SETUP, &setup) != 0 || ioctl(d->fd, UI_DEV_CREATE) != 0) {
        say("cannot create the input device %s: %s", d->path, strerror(errno));
        return;
    }
    char sys[64] = "";
    if (ioctl(d->fd, UI_GET_SYSNAME(sizeof sys), sys) < 0) {
        say("UI_GET_SYSNAME: %s", strerror(errno));
        return;
    }
    char dir[160];
    snprintf(dir, sizeof dir, "/.sysfs/devices/virtual/input/%s", sys);
    DIR* dd = opendir(dir);
    struct dirent* e;
    unsigned maj = 0, min = 0;
    while (dd && (e = readdir(dd))) {
        if (strncmp(e->d_name, "event", 5) != 0)
            continue;
        char p[600];
        snprintf(p, sizeof p, "%s/%s/dev", dir, e->d_name);
        FILE* f = fopen(p, "r");
        if (f) {
            if (fscanf(f, "%u:%u", &maj, &min) != 2)
                maj = 0;
            fclose(f);
        }
    }
    if (dd)
        closedir(dd);
    if (!maj) {
        say("no event node for %s", d->path);
        return;
    }
    make_parents(d->path);
    unlink(d->path);
    if (mknod(d->path, S_IFCHR | 0660, makedev(maj, min)) != 0)
        say("cannot make %s: %s", d->path, strerror(errno));
}

/* Has a process opened path?  Read from every process's descriptor links. */
static int opened_by_someone(const char* path)
{
    DIR* p = opendir("/proc");
    struct dirent* e;
    int found = 0;
    while (p && !found && (e = readdir(p))) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || atoi(e->d_name) == getpid())
            continue;
        char fdd[300];
        snprintf(fdd, sizeof fdd, "/proc/%s/fd", e->d_name);
        DIR* f = opendir(fdd);
        struct dirent* g;
        while (f && !found && (g = readdir(f))) {
            char l[600], t[600];
            snprintf(l, sizeof l, "%s/%s", fdd, g->d_name);
            ssize_t n = readlink(l, t, sizeof t - 1);
            if (n > 0) {
                t[n] = '\0';
                found = strcmp(t, path) == 0;
            }
        }
        if (f)
            closedir(f);
    }
    if (p)
        closedir(p);
    return found;
}

/* Feeds the input devices whose events are due; returns the ms until the
 * next one (or -1: nothing pending). */
static int feed_inputs(void)
{
    int wait = -1;
    long long now = now_us();
    for (int i = 0; i < ndevs; ++i) {
        struct input_dev* d = &devs[i];
        if (d->fd < 0)
            continue;
        if (d->next >= d->nev) {
            /* All given: once the reader has closed the device, the next
             * program that opens it meets the same device again. */
            if (d->opened_seen && !opened_by_someone(d->path)) {
                d->opened_seen = 0;
                d->next = 0;
            }
            if (d->opened_seen)
                wait = wait < 0 || wait > 50 ? 50 : wait;
            else
                continue;
        }
        if (d->next >= d->nev)
            continue;
        if (!d->opened_seen) {
            /* An event made before the program opens the device never
             * reaches it: wait for the open. */
            if (!opened_by_someone(d->path)) {
                wait = wait < 0 || wait > 10 ? 10 : wait;
                continue;
            }
            d->opened_seen = 1;
            d->due_us = now + d->wait_ms * 1000 + d->evs[0].delay_us;
        }
        while (d->next < d->nev && d->due_us <= now) {
            struct input_event ie;
            memset(&ie, 0, sizeof ie);
            ie.type = d->evs[d->next].type;
            ie.code = d->evs[d->next].code;
            ie.value = d->evs[d->next].value;
            write_all(d->fd, &ie, sizeof ie);
            if (++d->next < d->nev)
                d->due_us += d->evs[d->next].delay_us;
        }
        if (d->next < d->nev) {
            int ms = (int)((d->due_us - now + 999) / 1000);
            wait = wait < 0 || wait > ms ? ms : wait;
        }
    }
    return wait;
}

static int put_text(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t w = write(fd, text, strlen(text));
    close(fd);
    return w < 0 ? -1 : 0;
}

/* The board's LED attributes are the brightness attributes of the
 * kernel's own LED class devices (the motherboard's user LEDs, driven by
 * leds-gpio), taken in the order of their names and bound over the
 * board's paths: what a write does to them is the kernel's doing.  Their
 * triggers are switched off first, so nothing but the program changes
 * them. */
static void place_leds(void)
{
    struct dirent** names = NULL;
    int n = scandir("/.sysfs/class/leds", &names, visible, by_name);
    int next = 0;
    for (int i = 0; i < nleds; ++i) {
        if (next >= n) {
            say("no LED of the kernel left for %s", leds[i]);
            continue;
        }
        char dir[600], p[700];
        snprintf(dir, sizeof dir, "/.sysfs/class/leds/%s", names[next++]->d_name);
        snprintf(p, sizeof p, "%s/trigger", dir);
        if (put_text(p, "none") != 0)
            say("cannot switch off the trigger of %s: %s", dir, strerror(errno));
        snprintf(p, sizeof p, "%s/brightness", dir);
        if (put_text(p, led_start[i]) != 0)
            say("cannot set %s: %s", p, strerror(errno));
        make_parents(leds[i]);
        int fd = open(leds[i], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        if (fd < 0 || mount(p, leds[i], NULL, MS_BIND, NULL) != 0)
            say("cannot put %s at %s: %s", p, leds[i], strerror(errno));
    }
    for (int i = 0; i < n; ++i)
        free(names[i]);
    free(names);
}

/* The GPS power attribute: a FIFO; what a write open brings goes to the
 * host, and the next read open gets the host's read-back. */
static void* serve_power(void* arg)
{
    const char* path = arg;
    for (;;) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return NULL;
        char buf[4096];
        size_t n = strlen(path) + 1;
        memcpy(buf, path, n);
        ssize_t r;
        while (n < sizeof buf && (r = read(fd, buf + n, sizeof buf - n)) > 0)
            n += (size_t)r;
        close(fd);
        send_frame('P', buf, n);
        uint32_t len;
        if (read_full(power_reply[0], &len, 4) != 0 || len > sizeof buf ||
            read_full(power_reply[0], buf, len) != 0)
            return NULL;
        fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return NULL;
        write_all(fd, buf, len);
        close(fd);
    }
}

static void read_plan(char*** argv_out, char** cwd_out)
{
    FILE* f = fopen("/boardsim/plan", "r");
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
        if (!strcmp(w[0], "dev") && nw == 3) {
            node_like(unhex(w[1]), w[2]);
        } else if (!strcmp(w[0], "input") && nw == 5 && ndevs < MAX_DEVS) {
            cur = &devs[ndevs++];
            memset(cur, 0, sizeof *cur);
            cur->fd = -1;
            snprintf(cur->path, sizeof cur->path, "%s", unhex(w[1]));
            snprintf(cur->name, sizeof cur->name, "%s", unhex(w[2]));
            cur->touch = !strcmp(w[3], "touch");
            cur->wait_ms = atol(w[4]);
            cur->evs = calloc(MAX_EVENTS, sizeof *cur->evs);
        } else if (!strcmp(w[0], "ev") && nw == 5 && cur && cur->nev < MAX_EVENTS) {
            struct ev* e = &cur->evs[cur->nev++];
            e->delay_us = atol(w[1]);
            e->type = (unsigned short)atoi(w[2]);
            e->code = (unsigned short)atoi(w[3]);
            e->value = atoi(w[4]);
        } else if (!strcmp(w[0], "attr") && nw == 2 && nattrs < MAX_ITEMS) {
            attrs[nattrs++] = strdup(unhex(w[1]));
        } else if (!strcmp(w[0], "led") && nw == 3 && nleds < MAX_ITEMS && nattrs < MAX_ITEMS) {
            leds[nleds] = strdup(unhex(w[1]));
            led_start[nleds] = strdup(unhex(w[2]));
            attrs[nattrs++] = leds[nleds++];
        } else if (!strcmp(w[0], "power") && nw == 2 && npowers < MAX_ITEMS) {
            powers[npowers++] = strdup(unhex(w[1]));
        } else if (!strcmp(w[0], "env") && nw == 3) {
            setenv(unhex(w[1]), unhex(w[2]), 1);
        } else if (!strcmp(w[0], "cwd") && nw == 2) {
            *cwd_out = strdup(unhex(w[1]));
        } else if (!strcmp(w[0], "arg") && nw == 2 && argc < 63) {
            argv[argc++] = strdup(unhex(w[1]));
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
        send_frame('A', buf, n);
    }
}

/* One frame from the host. */
static int host_frame(void)
{
    unsigned char h[5];
    if (read_full(ctl, h, 5) != 0)
        return -1;
    uint32_t n = h[1] | h[2] << 8 | h[3] << 16 | (uint32_t)h[4] << 24;
    if (n > 65536)
        return -1;
    char* buf = malloc(n + 1);
    if (!buf || read_full(ctl, buf, n) != 0) {
        free(buf);
        return -1;
    }
    if (h[0] == 'R') {
        write_all(power_reply[1], &n, 4);
        write_all(power_reply[1], buf, n);
    } else if (h[0] == 'K' && n == 4 && child > 0) {
        int sig;
        memcpy(&sig, buf, 4);
        kill(-child, sig);
    }
    free(buf);
    return 0;
}

int main(void)
{
    mount("proc", "/proc", "proc", 0, NULL);
    mkdir("/.sysfs", 0755);
    mount("sysfs", "/.sysfs", "sysfs", 0, NULL);
    mkdir("/.dev", 0755);
    mount("devtmpfs", "/.dev", "devtmpfs", 0, NULL);
    /* Pseudo-terminals: the station's runner gives each test one. */
    mkdir("/dev/pts", 0755);
    mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666,mode=0620");
    mkdir("/tmp", 01777);
    mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777");

    ctl = open("/.dev/ttyAMA2", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ctl < 0)
        power_off();
    struct termios t;
    if (tcgetattr(ctl, &t) == 0) {
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(ctl, TCSANOW, &t);
    }
    load_modules();

    /* busybox's applets on the PATH. */
    pid_t bb = fork();
    if (bb == 0) {
        execl("/bin/busybox", "busybox", "--install", "-s", "/bin", (char*)NULL);
        _exit(127);
    }
    waitpid(bb, NULL, 0);

    /* A line on the console's VT, so that the screen shows text whenever
     * the VT is in text mode. */
    int vt = open("/.dev/tty1", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (vt >= 0) {
        struct utsname u;
        char line[200];
        int n = uname(&u) == 0 ? snprintf(line, sizeof line, "\r\nboardsim: the board on Linux %s (%s)\r\n", u.release, u.machine) : 0;
        if (n > 0)
            write_all(vt, line, (size_t)n);
        close(vt);
    }

    clearenv();
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("HOME", "/root", 1);
    setenv("TERM", "linux", 1);
    char** argv = NULL;
    char* cwd = "/";
    read_plan(&argv, &cwd);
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

    send_frame('S', "", 0);
    int out[2], err[2];
    if (!argv || !argv[0] || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        say("nothing to run");
        uint32_t st = 2 << 8;
        send_frame('X', &st, 4);
        power_off();
    }
    child = fork();
    if (child == 0) {
        setsid();
        if (chdir(cwd) != 0)
            _exit(127);
        int nul = open("/dev/null", O_RDONLY);
        if (nul < 0)
            nul = open("/.dev/null", O_RDONLY);
        dup2(nul, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv);
        dprintf(2, "boardsim: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    int open_pipes = 2;
    int status = 0, ended = 0;
    while (open_pipes > 0) {
        struct pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {ctl, POLLIN, 0}};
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
                send_frame(i == 0 ? 'O' : 'E', buf, (size_t)n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            } else {
                close(i == 0 ? out[0] : err[0]);
                if (i == 0)
                    out[0] = -1;
                else
                    err[0] = -1;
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
                int fd = i == 0 ? out[0] : err[0];
                char buf[4096];
                ssize_t n;
                while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
                    send_frame(i == 0 ? 'O' : 'E', buf, (size_t)n);
            }
            break;
        }
    }
    while (!ended && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    send_attrs();
    uint32_t st = (uint32_t)status;
    send_frame('X', &st, 4);
    tcdrain(ctl);
    power_off();
    return 0;
}
