/* boardsim-agent: the devices the plan asks for (see agent.c): kernel
 * device nodes at the board's paths, the kernel modules, the uinput keys
 * and touch panel and their records, the kernel's LEDs, the GPS power
 * attribute served through the host. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "agent.h"

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}


void make_parents(const char* path)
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
void node_like(const char* path, const char* name)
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

void load_modules(void)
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
void create_input(struct input_dev* d)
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

static void give_event(struct input_dev* d, int i)
{
    struct input_event ie;
    memset(&ie, 0, sizeof ie);
    ie.type = d->evs[i].type;
    ie.code = d->evs[i].code;
    ie.value = d->evs[i].value;
    write_all(d->fd, &ie, sizeof ie);
}

/* A device put back at rest for its next reader.  What it did not give
 * the last one (who ended before the stroke's lift) is given now, and
 * every key it pressed is released (a key's records are its press alone):
 * the input core passes on a key's press only when the key was up, so a
 * key the kernel still held down would swallow the next reader's press.
 * Nobody reads the device meanwhile.  Then it waits for an open again. */
static void put_at_rest(struct input_dev* d)
{
    if (d->fd >= 0 && (d->opened_seen || d->next > 0)) {
        for (; d->next < d->nev; ++d->next)
            give_event(d, d->next);
        struct ev up[2] = {{0, EV_KEY, 0, 0}, {0, EV_SYN, SYN_REPORT, 0}};
        struct input_dev release = *d;
        release.evs = up;
        for (int j = 0; j < d->nev; ++j)
            if (d->evs[j].type == EV_KEY && d->evs[j].value != 0) {
                up[0].code = d->evs[j].code;
                give_event(&release, 0);
                give_event(&release, 1);
            }
    }
    d->opened_seen = 0;
    d->next = 0;
}

/* A kept board, before its next program: every device at rest. */
void rearm_inputs(void)
{
    for (int i = 0; i < ndevs; ++i)
        put_at_rest(&devs[i]);
}

/* Feeds the input devices whose events are due; returns the ms until the
 * next one (or -1: nothing pending). */
int feed_inputs(void)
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
            if (d->opened_seen && !opened_by_someone(d->path))
                put_at_rest(d);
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
            give_event(d, d->next);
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
void place_leds(void)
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
void* serve_power(void* arg)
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
        send_frame(FRAME_POWER_WRITE, buf, n);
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
