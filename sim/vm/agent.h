/* boardsim-agent, what its two files share.  boardsim-agent: the first process of the real-kernel board (the guest's
 * /init).  It loads the input modules, lays out the board's /dev from the
 * run's plan (written by boardsim on the host; wire.h), makes the keys and
 * the touch panel as uinput devices, puts the kernel's own LEDs at the
 * board's LED attributes, serves the GPS power attribute, runs the program
 * and carries its output and exit status to the host over the control
 * line (the third UART, raw; frames as wire.h has them).
 *
 * agent.c: the control line, the plan, the program's run; agent_devices.c:
 * the devices the plan asks for. */
#ifndef BOARDSIM_AGENT_H
#define BOARDSIM_AGENT_H

#include <dirent.h>
#include <stddef.h>
#include <sys/types.h>

#include "wire.h"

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

/* What the plan asks for (agent.c reads it; agent_devices.c makes it). */
extern struct input_dev devs[MAX_DEVS];
extern int ndevs;
extern char* leds[MAX_ITEMS];
extern char* led_start[MAX_ITEMS];
extern int nleds;
extern char* powers[MAX_ITEMS];
extern int npowers;
/* The host's read-backs of the power attribute, from the control line to
 * the thread that serves it. */
extern int power_reply[2];

/* agent.c: the control line. */
void write_all(int fd, const void* p, size_t n);
void send_frame(char type, const void* p, size_t n);
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int read_full(int fd, void* p, size_t n);

/* agent_devices.c */
void make_parents(const char* path);
void node_like(const char* path, const char* name);
void load_modules(void);
void create_input(struct input_dev* d);
int feed_inputs(void);
void rearm_inputs(void);
void place_leds(void);
void* serve_power(void* arg);

#endif
