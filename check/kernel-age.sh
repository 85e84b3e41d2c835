#!/bin/sh
# Kernel-age check of the board executable: runs it under the emulator as
# the oldest board it supports (ARMv4T core, Linux 2.6.24), every test name
# on a board without devices and a few tests on a board of plain files,
# collects every system call it makes, and fails on any call that Linux
# 2.6.24 lacks unless check/kernel-age.allowed names it (calls whose ENOSYS
# the C library handles by an older way).  It also fails when the program
# dies of a signal (an instruction the core lacks, for one).
#
# Usage: check/kernel-age.sh BOARDTEST [TEST-NAMES-FILE]   (as root: it runs
# the program in a private mount namespace with its own /sys and /dev).
# KERNEL_AGE_TRACE=FILE keeps the emulator's log of every call.
#
# Which calls 2.6.24 has: ARM numbers its system calls in the order they
# were added, and 2.6.24's table ends at eventfd (351).  Number 350 was
# "timerfd" then and became timerfd_create (another interface) in 2.6.25,
# so it does not count as present.  Names and numbers come from the cross
# compiler's kernel headers (asm/unistd-eabi.h).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$1")
names_file=${2:-$(dirname "$exe")/test-names}
headers=/usr/arm-linux-gnueabi/include/asm/unistd-eabi.h
emulator="qemu-arm -cpu ti925t -r 2.6.24 -strace"

[ -f "$headers" ] || { echo "kernel-age: $headers missing (linux-libc-dev-armel-cross)"; exit 1; }
[ -f "$names_file" ] || { echo "kernel-age: no test names file $names_file"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "kernel-age: needs root (private mount namespace)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The calls of Linux 2.6.24 on ARM EABI, one name per line.
awk '$1 == "#define" && $2 ~ /^__NR_/ && $3 == "(__NR_SYSCALL_BASE" {
        n = $5; sub(/\)/, "", n); n += 0
        if (n <= 351 && n != 350) { name = $2; sub(/^__NR_/, "", name); print name }
     }' "$headers" | sort -u >"$work/old"
[ "$(wc -l <"$work/old")" -gt 300 ] || { echo "kernel-age: could not read the call table from $headers"; exit 1; }
sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$here/kernel-age.allowed" | sort -u >"$work/allowed"

# The runs, in a private mount namespace: tmpfs /sys and /dev, first empty
# but for /dev/null, then with plain files where the tests look for
# attributes and devices.  Every run's calls are logged to trace.
cat >"$work/runs.sh" <<'EOF'
set -u
exe=$1 names=$2 work=$3 emulator=$4
mount --make-rprivate /
mount --bind /dev/null "$work/null"
mount -t tmpfs board-sys /sys
mount -t tmpfs board-dev /dev
touch /dev/null && mount --bind "$work/null" /dev/null
cd "$work/cwd"
status=0
run() {   # run LABEL [ENV=VALUE...] -- ARGS...
    label=$1; shift
    envs=
    while [ "$1" != -- ]; do envs="$envs $1"; shift; done
    shift
    echo "== $label" >>"$work/trace"
    env $envs timeout 120 $emulator "$exe" "$@" </dev/null >"$work/out" 2>>"$work/trace"
    rc=$?
    if [ $rc -gt 128 ] && [ $rc -ne 255 ]; then
        echo "kernel-age: $label ended with status $rc:"; cat "$work/out"; status=1
    fi
}
# No devices at all: every test name, an unknown one, none.
while read -r name; do run "$name, no devices" -- "$name"; done <"$names"
run "unknown name" -- NOSUCHTEST
run "no argument" --

# A board of plain files.
attr() { mkdir -p "$(dirname "$1")"; printf '%s\n' "$2" >"$1"; }
attr /sys/bus/i2c/drivers/pcf50633/0-0073/battvolt 3912
attr /sys/class/backlight/pcf50633-bl/actual_brightness 40
attr /sys/class/backlight/pcf50633-bl/brightness 40
for led in vexa2-aux:red vexa2-power:blue vexa2-power:orange vexa1:vibrator; do
    attr "/sys/class/leds/$led/brightness" 0
done
attr /sys/bus/platform/devices/vexa1-pm-bt.0/power_on 0
attr /sys/bus/platform/devices/vexa1-pm-bt.0/reset 0
attr /sys/devices/platform/vexa2-pm-gps.0/power_on 0
mkdir -p /dev/input
for f in /dev/input/event1 /dev/tty0 /dev/fb0; do : >"$f"; done
writers=
for key in event0 event2; do
    mkfifo "/dev/input/$key"
    # One 16-byte input event record (the board's size) for the key test.
    (printf 'KEY-EVENT-16BYTE' >"/dev/input/$key") &
    writers="$writers $!"
done
for name in BATTERY BACKLIGHT LED VIBRATOR BLUETOOTH KEY911 KEYPOWER LCD GRAPHICS GSM DIAL; do
    run "$name, plain files" -- "$name"
done
for pid in $writers; do kill "$pid" 2>/dev/null; done
printf '1 0 0 0 1 0 1\n' >"$work/pointercal"
run "TOUCHPANEL, plain files" TSLIB_CALIBFILE="$work/pointercal" -- TOUCHPANEL
run "TOUCHPANEL, outside configuration" TSLIB_CONFFILE=/nonexistent TSLIB_PLUGINDIR=/nonexistent -- TOUCHPANEL
exit $status
EOF
mkdir -p "$work/cwd"
printf 'AT+CGMR\n' >"$work/cwd/printCGMR"
printf 'ATD123;\n' >"$work/cwd/dialout"
: >"$work/null"
: >"$work/trace"
status=0
unshare -m sh "$work/runs.sh" "$exe" "$(realpath "$names_file")" "$work" "$emulator" || status=1
[ -z "${KERNEL_AGE_TRACE:-}" ] || cp "$work/trace" "$KERNEL_AGE_TRACE"

# Every call made, with its count; MADV_FREE is told apart from madvise's
# older advice values.
sed -n 's/^[0-9][0-9]* \([a-z_][a-z0-9_]*\)(\(.*\)$/\1 \2/p' "$work/trace" |
    awk '{ name = $1
           if (name == "madvise") { split($2, a, ","); adv = a[3]; sub(/\).*/, "", adv); if (adv == "MADV_FREE" || adv + 0 == 8) name = "madvise(MADV_FREE)" }
           print name }' | sort | uniq -c | sort -k2 >"$work/calls"
if grep -qi 'unknown syscall\|unsupported syscall' "$work/trace"; then
    echo "kernel-age: the emulator saw a call it does not know:"
    grep -i 'unknown syscall\|unsupported syscall' "$work/trace" | sort -u
    status=1
fi
echo "kernel-age: system calls made (count, name; * = newer than 2.6.24, allowed; ! = newer, not allowed):"
while read -r count name; do
    base=${name%%(*}
    if grep -qx "$name" "$work/allowed"; then mark='*'
    elif [ "$base" = "$name" ] && grep -qx "$base" "$work/old"; then mark=' '
    else mark='!'; status=1
    fi
    printf '  %6d %s %s\n' "$count" "$mark" "$name"
done <"$work/calls"
[ -s "$work/calls" ] || { echo "kernel-age: no system call was logged"; status=1; }
[ $status -eq 0 ] && echo "kernel-age: ok, no call newer than Linux 2.6.24 outside kernel-age.allowed"
exit $status
