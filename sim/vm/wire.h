/* What passes between boardsim --vm on the host and boardsim-agent, the
 * guest's first process: the run's plan (a file in the initramfs) and the
 * frames on the control line (the guest's third UART, raw).  Included by
 * both sides, so it is C.
 *
 * A frame: one type byte, a 32-bit little-endian length, the payload. */
#ifndef BOARDSIM_VM_WIRE_H
#define BOARDSIM_VM_WIRE_H

#define FRAME_HEADER_SIZE 5
/* The longest frame the agent takes from the host. */
#define FRAME_MAX_FROM_HOST 65536

enum frame_type {
    /* to the host */
    FRAME_STDOUT = 'O',       /* the program's standard output bytes */
    FRAME_STDERR = 'E',       /* its standard error bytes */
    FRAME_LINE = 'L',         /* a line for boardsim's standard error */
    FRAME_POWER_WRITE = 'P',  /* a write of a host attribute: path NUL text */
    FRAME_ATTR = 'A',         /* an attribute after the run: path NUL contents */
    FRAME_STARTED = 'S',      /* the board is laid out and the program starts */
    FRAME_EXIT = 'X',         /* the program's wait status (4 bytes) */
    /* from the host */
    FRAME_READ_BACK = 'R',    /* what the host attribute's read gives */
    FRAME_SIGNAL = 'K',       /* a signal number (4 bytes) for the program's process group */
    FRAME_RUN = 'G',          /* a kept board: run this argument vector (words, each ended by NUL) */
    FRAME_POWER_OFF = 'Q'     /* switch the machine off (a one-shot board waits for it after FRAME_EXIT) */
};

/* The plan, /boardsim/plan in the guest: one item per line, words
 * separated by blanks, free text as hex ("00": an empty text).
 *   dev PATH NAME              a node like the kernel's /dev/NAME
 *   input PATH NAME key|touch WAIT_MS   a uinput device, its records after it:
 *   ev DELAY_US TYPE CODE VALUE
 *   attr PATH                  an attribute sent back after the run
 *   led PATH BRIGHTNESS        one of the kernel's LEDs at PATH (also sent back)
 *   power PATH                 a host attribute (a FIFO the agent serves)
 *   env NAME VALUE             the program's environment
 *   cwd PATH                   its working directory
 *   arg WORD                   its argument vector, one word a line
 *   keep                       a kept board: no program now; each comes in a
 *                              FRAME_RUN, and the board stays up after it */
#define PLAN_FILE "/boardsim/plan"
#define PLAN_DEV "dev"
#define PLAN_INPUT "input"
#define PLAN_EVENT "ev"
#define PLAN_ATTR "attr"
#define PLAN_LED "led"
#define PLAN_POWER "power"
#define PLAN_ENV "env"
#define PLAN_CWD "cwd"
#define PLAN_ARG "arg"
#define PLAN_KEEP "keep"

#endif
