#!/bin/sh
# Checks of the board executable on a real Linux kernel (boardsim --vm):
# the station's runner inside the VM runs every test of the healthy board
# and its JUnit report is read on the host; for a fault of every kind of
# device (sysfs attribute, key, touch panel, frame buffer, /dev/mem, GPS
# receiver) the VM prints the same bytes and exit status as the host build
# on the simulated board; TOUCHPANEL's 20 samples equal the host's (sample
# number, x, y, pressure: the kernel stamps the times itself); LCD's red,
# green and blue come from the kernel's 16 bpp frame buffer on the screen
# and the console is back in text mode afterwards, also when LCD is ended by
# SIGTERM mid-fill; --timeout gives the program SIGTERM and its grace, as
# on the simulated board; the LEDs' attributes take each write as a value
# of its own, as the kernel's LED class does; a fault the kernel cannot
# show is refused, never passed.  Kept boards (--keep, --on, --stop): two
# boards stay up and, as the two slots of one fixture (boardrun --fixture,
# one operator), each runs the station's whole plan with the one-shot
# board's verdicts; the program's output, exit status,
# death by a signal and a stop signal to boardsim pass through --on as
# through a one-shot run; LCD's pictures come from the kept board's screen
# and end with the console also after SIGTERM mid-fill;
# a second --on at once is refused; a board whose qemu died is reported
# gone and cleaned up; --stop leaves no process and no state behind.
# Ends with a "vm: N passed, N failed" line.
#
# Usage: check/vm.sh [HOST_BUILD_DIR]   (default build; build-board/ and
# build-board/vm/ come from scripts/board)
set -u
cd "$(dirname "$0")/.."
host=${1:-build}
sim=$host/sim/boardsim
passed=0 failed=0
work=$(mktemp -d)
# The kept boards' state: a runtime directory of this run's own, so that
# another checkout's check keeps its slot-1 apart.
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
trap '"$sim" --stop slot-1 2>/dev/null; "$sim" --stop slot-2 2>/dev/null; rm -rf "$work"' EXIT
py=/usr/bin/python3

ok() { echo "ok   $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
finish() { echo "vm: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }

[ -x "$sim" ] && [ -f build-board/vm/vmlinuz ] && [ -x build-board/boardsim-agent ] ||
    { fail "no $sim or build-board/vm (build the host and run scripts/board)"; finish; }

# Each test in turn, with its output (standard error folded in) and exit
# status between markers: on the VM in one boot, on the host one board each.
vm_tests() {   # vm_tests SCENARIO TEST...
    s=$1; shift
    "$sim" --vm --timeout 300 --scenario "$s" --exec sh -- -c \
        'for t in "$@"; do echo "== $t"; boardtest "$t" 2>&1; echo "== status $?"; done' sh "$@"
}
host_tests() {
    s=$1; shift
    for t in "$@"; do echo "== $t"; "$sim" --scenario "$s" "$t" 2>&1; echo "== status $?"; done
}
same_as_host() {   # same_as_host SCENARIO TEST...
    vm_tests "$@" >"$work/vm.out" 2>"$work/vm.err"
    host_tests "$@" >"$work/host.out" 2>&1
    if cmp -s "$work/vm.out" "$work/host.out"; then
        ok "$1: $(shift; echo "$@") print the same on the kernel as on the simulated board"
    else
        fail "$1: $(shift; echo "$@") differ (VM, then host)"
        diff "$work/vm.out" "$work/host.out" | head -40
        cat "$work/vm.err"
    fi
}

# ---- the station's runner inside the VM, its JUnit report read here
# (every test of the table: the host build's list of names)
"$sim" --vm --timeout 400 --exec boardrun -- --junit - >"$work/junit.xml" 2>"$work/boardrun.err"
status=$?
tests=$(grep -c . "$host/test-names")
# The verdicts the real kernel gives the healthy board's plan, read from a
# JUnit report.
plan_judged() {   # plan_judged REPORT
    $py - "$1" "$host/test-names" <<'EOF'
import sys, junitparser
xml = junitparser.JUnitXml.fromfile(sys.argv[1])
suite = next(iter(xml)) if isinstance(xml, junitparser.JUnitXml) else xml
cases = {c.name: c for c in suite}
names = open(sys.argv[2]).read().split()
assert names and sorted(cases) == sorted(names), (sorted(cases), names)
bad = {n: [r._tag for r in c.result] for n, c in cases.items()
       if any(isinstance(r, (junitparser.Failure, junitparser.Error)) for r in c.result)}
# The kernel refuses to map RAM through /dev/mem (STRICT_DEVMEM): the frame
# buffer's memory is RAM here, so GRAPHICS ends with "error mmap fb".
assert bad == {"GRAPHICS": ["error"]}, bad
assert "error mmap fb" in (cases["GRAPHICS"].system_out or ""), cases["GRAPHICS"].system_out
for key in ("KEY911", "KEYPOWER"):
    assert "Key Press Down!!" in (cases[key].system_out or ""), key
assert "[GPS] Signal testing OK" in (cases["GPS"].system_out or "")
EOF
}
if plan_judged "$work/junit.xml"; then ok "boardrun in the VM: $tests tests, its JUnit report read on the host (exit $status)"; else fail "boardrun in the VM"; cat "$work/boardrun.err"; fi

# ---- healthy and faulty devices, byte for byte against the host build
same_as_host healthy BACKLIGHT LED VIBRATOR BLUETOOTH BATTERY KEY911 KEYPOWER GSM DIAL GPS
same_as_host gps-weak GPS
same_as_host gps-silent GPS
same_as_host gps-power-off GPS
same_as_host led-orange-missing LED BATTERY
same_as_host battery-zero BATTERY
same_as_host key911-missing KEY911 KEYPOWER
same_as_host touch-missing TOUCHPANEL
same_as_host graphics-mem-missing GRAPHICS
same_as_host lcd-fb-missing LCD
same_as_host key-several-events KEY911

# ---- LED class attributes: after LED and VIBRATOR ("255", then "0", on
# one descriptor) every LED is off, and a write the LED class cannot take
# fails, on the kernel's LEDs as on the simulated board's
leds='boardtest LED >/dev/null; boardtest VIBRATOR >/dev/null
for f in /sys/class/leds/*/brightness; do echo "$f $(cat "$f")"; done
exec 3<>/sys/class/leds/vexa2-aux:red/brightness
for v in 255 0 +8 x " 5" "5 " + 4294967296; do printf "%s" "$v" >&3 2>/dev/null; echo "[$v] $?"; done'
"$sim" --vm --timeout 300 --exec sh -- -c "$leds" >"$work/leds.vm" 2>"$work/leds.err"
"$sim" --exec /bin/sh -- -c "$leds" >"$work/leds.host" 2>/dev/null
if [ "$(grep -c ' 0$' "$work/leds.vm")" -ge 4 ] && ! grep -q 2550 "$work/leds.vm" && cmp -s "$work/leds.vm" "$work/leds.host"; then
    ok "LED attributes: each write a value of its own, the same on the kernel as on the simulated board"
else
    fail "LED attributes differ (VM, then host)"; diff "$work/leds.vm" "$work/leds.host"; cat "$work/leds.vm" "$work/leds.err"
fi

# ---- a kernel that never lays the board out: a bounded wait, exit 2 and
# the kernel's last words, never a hang
start=$(date +%s)
BOARDSIM_VM_BOOT_WAIT=10 BOARDSIM_VM_APPEND='rdinit=/bin/busybox -- sleep 600' \
    "$sim" --vm AUDIO >"$work/hang.out" 2>"$work/hang.err"
status=$? took=$(($(date +%s) - start))
if [ $status -eq 2 ] && [ $took -ge 10 ] && [ $took -lt 60 ] && [ ! -s "$work/hang.out" ] &&
    grep -q "did not start the board within 10 s" "$work/hang.err" && grep -q "Linux version\|\[ *[0-9.]*\]" "$work/hang.err"; then
    ok "a boot that hangs ends after BOARDSIM_VM_BOOT_WAIT with exit 2 and the kernel's messages"
else
    fail "a boot that hangs: exit $status after $took s"; cat "$work/hang.err"
fi

# ---- --timeout ends the program as on the simulated board: SIGTERM and
# 5 s to end in its own way, then the kill.  A key pressed only after ten
# minutes keeps KEY911 waiting (short of boardrun's own 60 s limit for it:
# the boot comes out of the 45 s); the station's runner, told to end,
# still writes its report.
printf 'include healthy\nnode /dev/input/event0 evdev-key code=169 name="911 key" delay=600000\n' >"$work/key-late.board"
"$sim" --vm --timeout 45 --scenario "$work/key-late.board" --exec boardrun -- --junit - KEY911 \
    >"$work/late.xml" 2>"$work/late.err"
status=$?
if [ $status -eq 137 ] && grep -q "killed after 45 s" "$work/late.err" && $py - "$work/late.xml" <<'EOF'; then
import sys, junitparser
xml = junitparser.JUnitXml.fromfile(sys.argv[1])
suite = next(iter(xml)) if isinstance(xml, junitparser.JUnitXml) else xml
cases = [c.name for c in suite]
assert cases == ["KEY911"], cases
EOF
    ok "--timeout: the program gets SIGTERM and its grace; boardrun's report of KEY911 is written (exit 137)"
else
    fail "--timeout: exit $status, report and messages:"; cat "$work/late.xml" "$work/late.err"
fi

# ---- TOUCHPANEL: the same 20 samples as the host's for the same stroke
"$sim" --vm --timeout 300 TOUCHPANEL >"$work/touch.vm" 2>"$work/touch.err"
"$sim" TOUCHPANEL >"$work/touch.host" 2>&1
samples() { sed -n 's/^\([0-9]*\) - [0-9.]*:\(.*\)$/\1\2/p' "$1"; }
samples "$work/touch.vm" >"$work/s.vm"
samples "$work/touch.host" >"$work/s.host"
if [ "$(wc -l <"$work/s.vm")" -eq 20 ] && cmp -s "$work/s.vm" "$work/s.host"; then
    ok "TOUCHPANEL: 20 samples (number, x, y, pressure) as on the simulated board"
else
    fail "TOUCHPANEL samples differ"; diff "$work/s.vm" "$work/s.host"; cat "$work/touch.err"
fi

# ---- LCD: colours on the screen, then the console in text mode
pictures() {   # pictures DIR: one line per picture, its colour or "text"
    $py - "$1" <<'EOF'
import sys, os, zlib, struct, re
def read_png(path):
    d = open(path, "rb").read()
    pos, w, h, idat = 8, 0, 0, b""
    while pos < len(d):
        n, t = struct.unpack(">I4s", d[pos:pos + 8])
        body = d[pos + 8:pos + 8 + n]
        if t == b"IHDR":
            w, h = struct.unpack(">II", body[:8])
        elif t == b"IDAT":
            idat += body
        pos += 12 + n
    raw, stride, rows, prev = zlib.decompress(idat), w * 3, [], bytearray(w * 3)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], (prev[i - 3] if i >= 3 else 0)
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line)); prev = line
    return w, h, rows
# 16 bpp colours come out of the screen as 5 or 6 bits widened to 8.
def name(c):
    full = [v >= 0xf8 for v in c]
    if sum(full) == 1 and sum(v == 0 for v in c) == 2:
        return ("red", "green", "blue")[full.index(True)]
    return "plain"
files = sorted(os.listdir(sys.argv[1]), key=lambda f: int(re.findall(r"\d+", f)[-1]))
for f in files:
    w, h, rows = read_png(os.path.join(sys.argv[1], f))
    colours = {rows[y][x * 3:x * 3 + 3] for y in range(0, h, 7) for x in range(0, w, 5)}
    names = {name(tuple(c)) for c in colours}
    if len(colours) == 1:
        print(name(tuple(next(iter(colours)))))
    elif names <= {"red", "green", "blue"}:
        continue  # caught while one fill was drawn over the last: neither
    else:
        print("text")
EOF
}
mkdir -p "$work/lcd"
"$sim" --vm --timeout 300 --snapshots "$work/lcd" LCD >"$work/lcd.out" 2>"$work/lcd.err"
got=$(pictures "$work/lcd" | uniq | tr '\n' ' ')
case $got in
    *"red green blue text "*) ok "LCD: red, green, blue on the 16 bpp screen, then the console in text mode ($got)" ;;
    *) fail "LCD pictures: $got"; cat "$work/lcd.out" "$work/lcd.err" ;;
esac

# SIGTERM in the middle of the fill: the console comes back all the same,
# and is the last picture (taken before the machine is switched off).
lcd_term() {   # lcd_term DIR WHAT BOARDSIM-OPTIONS...
    d=$1 what=$2; shift 2
    mkdir -p "$work/$d"
    "$sim" "$@" --snapshots "$work/$d" LCD >"$work/$d.out" 2>"$work/$d.err" &
    pid=$!
    i=0
    # Standard output is a pipe in the guest (block-buffered): the fill is
    # seen on the screen instead, as the second picture (the first is the
    # console).
    while [ ! -f "$work/$d/LCD-2.png" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
    sleep 1
    kill -TERM $pid
    wait $pid
    status=$?
    got=$(pictures "$work/$d" | uniq | tr '\n' ' ')
    case "$status:$got" in
        143:*text\ ) ok "${what}LCD ended by SIGTERM mid-fill: status 143, the console back in text mode ($got)" ;;
        *) fail "${what}LCD after SIGTERM: status $status, pictures $got"; cat "$work/$d.out" "$work/$d.err" ;;
    esac
}
lcd_term term "" --vm --timeout 300

# ---- a fault this kernel cannot show is refused in one line, never passed
"$sim" --vm --scenario lcd-fb-32bpp LCD >"$work/refused.out" 2>"$work/refused.err"
status=$?
if [ $status -eq 2 ] && [ ! -s "$work/refused.out" ] && grep -q 'cannot be made on this kernel: /dev/fb0' "$work/refused.err"; then
    ok "lcd-fb-32bpp refused on the real kernel: $(cat "$work/refused.err")"
else
    fail "lcd-fb-32bpp: status $status"; cat "$work/refused.out" "$work/refused.err"
fi

# ---- kept boards: two stay up, and the station runs its whole plan on
# both at once from the host, a test at a time through --on
kept_ok=1
for b in slot-1 slot-2; do
    "$sim" --vm --keep $b 2>"$work/keep-$b.err" || { kept_ok=0; cat "$work/keep-$b.err"; }
done
state=$XDG_RUNTIME_DIR/boardsim-kept
if [ $kept_ok = 1 ] && [ "$(stat -c %a "$state" "$state/slot-1" "$state/slot-2" | sort -u)" = 700 ] &&
    [ -S "$state/slot-1/sock" ]; then
    ok "--keep: slot-1 and slot-2 up, their state private (0700) in the runtime directory"
else
    fail "--keep: slot-1 and slot-2"; ls -la "$state" "$state"/* 2>&1
fi
# The two kept boards as one fixture: each slot reaches its board through
# --on, one operator for both.
printf "slot-1  '%s' --on slot-1 --exec\nslot-2  '%s' --on slot-2 --exec\n" "$sim" "$sim" >"$work/fixture"
$host/boardrun --fixture "$work/fixture" --board-id slot-1=B-slot-1 --board-id slot-2=B-slot-2 \
    --junit "$work/plan.xml" >"$work/plan.out" 2>&1
for b in slot-1 slot-2; do
    if plan_judged "$work/plan.$b.xml"; then
        ok "boardrun --fixture, slot $b through '--on $b --exec': the whole plan on a kept board, judged as the one-shot board's"
    else
        fail "the plan on kept board $b in the fixture"; cat "$work/plan.out"
    fi
done

# The board stays as the plan left it, yet each program gets its key
# presses: the keys again after the plan (a key the kernel still held down
# would swallow the press).
"$sim" --on slot-1 --timeout 30 --exec sh -- -c 'boardtest KEY911; boardtest KEYPOWER' >"$work/again.out" 2>&1
if [ "$(grep -c 'Key Press Down' "$work/again.out")" -eq 2 ]; then
    ok "--on: KEY911 and KEYPOWER again after the plan, each gets its press"
else
    fail "--on: the keys again after the plan"; cat "$work/again.out"
fi

# The program's output, exit status and death by a signal, as a one-shot
# run gives them (a table: command, status, output).
while IFS='|' read -r cmd want out; do
    got=$("$sim" --on slot-1 --exec sh -- -c "$cmd" 2>&1)
    status=$?
    if [ "$status" = "$want" ] && [ "$got" = "$(printf "$out")" ]; then
        ok "--on: sh -c '$cmd': status $status, output as given"
    else
        fail "--on: sh -c '$cmd': status $status (want $want), output: $got"
    fi
done <<'EOF'
echo out; echo err >&2; exit 7|7|out\nerr
kill -TERM $$|143|
kill -KILL $$|137|
EOF

# A stop signal to boardsim reaches the program (which ends in its own
# way); boardsim exits 128 + the signal.  A second --on meanwhile is refused.
"$sim" --on slot-1 --exec sh -- -c 'trap "echo caught; exit 0" TERM; echo ready; while sleep 0.1; do :; done' \
    >"$work/sig.out" 2>"$work/sig.err" &
pid=$!
i=0
while ! grep -q ready "$work/sig.out" && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
"$sim" --on slot-1 AUDIO >"$work/busy.out" 2>"$work/busy.err"
busy=$?
kill -INT $pid
wait $pid
status=$?
if [ $status -eq 130 ] && grep -q caught "$work/sig.out"; then
    ok "--on: SIGINT to boardsim reaches the program, which ends its own way; exit 130"
else
    fail "--on: SIGINT: status $status"; cat "$work/sig.out" "$work/sig.err"
fi
if [ $busy -eq 2 ] && [ ! -s "$work/busy.out" ] && grep -q "runs another program now" "$work/busy.err"; then
    ok "--on: a second program on the same board at once is refused: $(cat "$work/busy.err")"
else
    fail "--on while another runs: status $busy"; cat "$work/busy.out" "$work/busy.err"
fi

# LCD on a kept board: the pictures are its screen's.
mkdir -p "$work/kept-lcd"
"$sim" --on slot-1 --snapshots "$work/kept-lcd" LCD >"$work/kept-lcd.out" 2>"$work/kept-lcd.err"
got=$(pictures "$work/kept-lcd" | uniq | tr '\n' ' ')
case $got in
    *"red green blue text "*) ok "--on LCD: red, green, blue on the kept board's screen, then the console ($got)" ;;
    *) fail "--on LCD pictures: $got"; cat "$work/kept-lcd.out" "$work/kept-lcd.err" ;;
esac
lcd_term kept-term "--on: " --on slot-1 --timeout 300

# An unknown board, and one whose qemu died: status 2, the state removed.
"$sim" --on no-such-board AUDIO >"$work/unknown.out" 2>"$work/unknown.err"
status=$?
qemu=$(cat "$state/slot-2/qemu.pid" 2>/dev/null)
case $(tr '\0' ' ' <"/proc/${qemu:-0}/cmdline" 2>/dev/null) in
    qemu-system-arm*) kill -KILL "$qemu" ;;
    *) qemu= ;;
esac
sleep 1
"$sim" --on slot-2 AUDIO >"$work/gone.out" 2>"$work/gone.err"
gone=$?
if [ $status -eq 2 ] && grep -q "no kept board of that name" "$work/unknown.err" && [ -n "$qemu" ] &&
    [ $gone -eq 2 ] && grep -q "slot-2: the board is gone" "$work/gone.err" && [ ! -e "$state/slot-2" ]; then
    ok "--on: an unknown board and one whose qemu died are errors (status 2); the dead one's state is removed"
else
    fail "--on unknown: status $status; a dead board (qemu '$qemu'): status $gone"
    cat "$work/unknown.err" "$work/gone.err"
fi

# --stop: the machine off, nothing left running, no state.
qemu=$(cat "$state/slot-1/qemu.pid" 2>/dev/null)
keeper=$(cat "$state/slot-1/keeper.pid" 2>/dev/null)
"$sim" --stop slot-1 2>"$work/stop.err"
status=$?
# (A process that has ended but is not yet reaped by init runs no more.)
running() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
if [ $status -eq 0 ] && [ -n "$qemu" ] && [ -n "$keeper" ] && ! running "$qemu" && ! running "$keeper" &&
    [ ! -e "$state/slot-1" ]; then
    ok "--stop: qemu and the keeper gone, the state removed"
else
    fail "--stop: status $status, qemu '$qemu', keeper '$keeper'"; ls -la "$state" 2>&1; cat "$work/stop.err"
fi

finish
