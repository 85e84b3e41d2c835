#!/bin/sh
# Checks of what scripts/board built: the executable is one static ARM
# file for ARMv4T and soft float with no run-time dependency; it runs on an
# emulated ARMv4T core with Linux 2.6.24 (start-up smoke, every test on a
# board without devices with the same output as the host build, the touch
# test deaf to outside tslib settings, the end-to-end cases of the
# dispatcher, sysfs tests, battery, keys and GPS on the simulated board,
# replayed GPS logs included);
# the archive holds the executable, a link per test, the manual page and
# the licences; and the kernel-age check.  Ends with a "N passed, N
# failed" line.
#
# Usage: check/board.sh [BUILD_DIR [HOST_BUILD_DIR]]
#   BUILD_DIR       scripts/board's build (default build-board)
#   HOST_BUILD_DIR  a host build to compare outputs with and whose
#                   simulator and end-to-end cases run the board executable
#                   (default build; those steps are skipped without it)
# As root: the device-less runs happen in a private mount namespace.
set -u
cd "$(dirname "$0")/.."
build=${1:-build-board}
host=${2:-build}
exe=$build/boardtest
names=$build/test-names
emulator="qemu-arm -cpu ti925t -r 2.6.24"
passed=0 failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ok() { echo "ok   $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
check() {   # check WHAT COMMAND...: passes when the command succeeds
    what=$1; shift
    if "$@" >"$work/log" 2>&1; then ok "$what"; else fail "$what"; cat "$work/log"; fi
}

[ -x "$exe" ] || { echo "check/board.sh: no $exe (run scripts/board)"; echo "0 passed, 1 failed"; exit 1; }

# ---- the file
readelf=arm-linux-gnueabi-readelf
$readelf -h "$exe" >"$work/h" 2>&1
$readelf -lW "$exe" >"$work/l" 2>&1
$readelf -dW "$exe" >"$work/d" 2>&1
$readelf -A "$exe" >"$work/a" 2>&1
check "32-bit ARM executable" grep -qE 'Class: +ELF32' "$work/h"
check "ARM machine, EXEC type" sh -c "grep -qE 'Machine: +ARM\$' '$work/h' && grep -qE 'Type: +EXEC' '$work/h'"
check "EABI version 5, soft-float ABI" grep -qE 'Flags:.*Version5 EABI, soft-float ABI' "$work/h"
check "static: no interpreter" sh -c "! grep -q INTERP '$work/l'"
check "no dynamic section, so no NEEDED entry" grep -q 'There is no dynamic section' "$work/d"
check "Tag_CPU_arch v4T" grep -qE 'Tag_CPU_arch: v4T$' "$work/a"
check "no VFP or NEON use" sh -c "! grep -qE 'Tag_(FP_arch|Advanced_SIMD_arch|ABI_VFP_args)' '$work/a'"

# ---- start-up smoke on the oldest core and kernel
check "smoke on ARMv4T, Linux 2.6.24" sh check/smoke.sh $emulator "$exe"
# The station's runner is built the same way and runs beside boardtest.
check "boardrun: static ARM file, its smoke on ARMv4T, Linux 2.6.24" \
    sh -c "$readelf -lW '$build/boardrun' | grep -q INTERP && exit 1; sh check/boardrun_smoke.sh $emulator '$build/boardrun'"

# ---- the touch test: the fixed chain whatever tslib settings surround it
run_touch() {   # run_touch OUT ENV=VALUE...: stdout, stderr and status of TOUCHPANEL
    out=$1; shift
    env "$@" $emulator "$exe" TOUCHPANEL >"$out.out" 2>"$out.err" </dev/null
    echo "status $?" >>"$out.out"
}
run_touch "$work/t-empty" TSLIB_TSDEVICE=
check "TOUCHPANEL, empty TSLIB_TSDEVICE: ts_open error, status 1" \
    sh -c "printf '[TOUCHPANEL] start test\nts_open error status 1\n' | cmp - '$work/t-empty.out'"
printf 'module_raw nosuchmodule\nmodule nosuchfilter\n' >"$work/ts.conf"
run_touch "$work/t-plain" TSLIB_TSDEVICE=/dev/null
run_touch "$work/t-outside" TSLIB_TSDEVICE=/dev/null TSLIB_CONFFILE="$work/ts.conf" TSLIB_PLUGINDIR="$work/none"
check "TOUCHPANEL, non-input device: rejected, read failure, status 1" \
    sh -c "grep -q 'status 1' '$work/t-plain.out' && grep -q '^ts_read: ' '$work/t-plain.err'"
check "TOUCHPANEL ignores TSLIB_CONFFILE and TSLIB_PLUGINDIR" \
    sh -c "cmp '$work/t-plain.out' '$work/t-outside.out' && cmp '$work/t-plain.err' '$work/t-outside.err'"

# ---- every test on a board without devices: as the host build prints it
# (standard output byte for byte, exit status; standard error carries the
# C library's own texts for errno values, which differ between libraries).
# The modem tool is a stand-in that prints what it is given, on the same
# pipe as the test's lines: the order of the two shows the buffering.
if [ -x "$host/boardtest" ] && [ -f "$names" ]; then
    cat >"$work/noboard.sh" <<'EOF'
set -u
exe=$1 names=$2 out=$3 null=$4; shift 4
mount --bind /dev/null "$null"
mount -t tmpfs board-sys /sys
mount -t tmpfs board-dev /dev
touch /dev/null && mount --bind "$null" /dev/null
cd "$out"
while read -r name; do
    timeout 120 "$@" "$exe" "$name" </dev/null >"$name.out" 2>"$name.err"
    echo "status $?" >>"$name.out"
done <"$names"
EOF
    mkdir -p "$work/host" "$work/board" "$work/tools"
    for d in host board; do
        printf 'AT+CGMR\n' >"$work/$d/printCGMR"
        printf 'ATD0123;\n' >"$work/$d/dialout"
    done
    printf '#!/bin/sh\necho "modem tool $*:"\ncat\n' >"$work/tools/celvotool"
    chmod +x "$work/tools/celvotool"
    : >"$work/null"
    PATH=$work/tools:$PATH; export PATH
    unshare -m sh "$work/noboard.sh" "$(realpath "$host/boardtest")" "$(realpath "$names")" "$work/host" "$work/null"
    unshare -m sh "$work/noboard.sh" "$(realpath "$exe")" "$(realpath "$names")" "$work/board" "$work/null" $emulator
    while read -r name; do
        if cmp -s "$work/host/$name.out" "$work/board/$name.out"; then
            ok "$name without devices: same output and status as the host build"
        else
            fail "$name without devices: output differs from the host build"
            diff "$work/host/$name.out" "$work/board/$name.out"
        fi
    done <"$names"
else
    echo "skip comparison with the host build (no $host/boardtest)"
fi

# ---- the end-to-end cases on the simulated board, run on the board
# executable under the emulator: the simulator builds a plain board for it
# (real files, FIFOs and ptys in the run's namespace instead of umockdev's
# preload).  The cases compare exact output, so passing means the same
# bytes as on the host build.  Devices that need ioctl answers are left
# out, and cases that need them are skipped with the reason.
e2e=$host/check/e2e_tests
if [ -x "$e2e" ] && [ -x "$host/sim/boardsim" ]; then
    filter='Dispatcher.*:Dispatcher/*:Peripherals.*:Peripherals/*:Input/Keys.*:Gps.*:Gps/*:GpsReplay/GpsReplay.*'
    if BOARDTEST_EXE=$(realpath "$exe") "$e2e" --gtest_filter="$filter" >"$work/e2e" 2>&1; then
        ok "end-to-end cases (dispatcher, sysfs tests, battery, keys, GPS, replayed GPS logs) on the board executable"
        sed -n 's/^\[  PASSED  \] /     passed: /p; s/^\[  SKIPPED \] \([^0-9].*\) ([0-9]* ms)$/     skipped: \1/p' "$work/e2e"
    else
        fail "end-to-end cases on the board executable"; grep -v '^\[       OK \]\|^\[ RUN      \]' "$work/e2e"
    fi
    BOARDTEST_EXE=$(realpath "$exe") "$host/sim/boardsim" LCD >"$work/lcd.out" 2>"$work/lcd.err"
    check "a device that needs ioctl answers is left out with a clear note" \
        grep -q 'left out: the frame buffer at /dev/fb0 needs ioctl or mmap answers: not available for a static or foreign program' "$work/lcd.err"
    # As docs/board.md writes it: BOARDTEST_EXE relative to the working directory.
    check "BOARDTEST_EXE=$exe (relative): BATTERY on the simulated board" \
        sh -c "BOARDTEST_EXE='$exe' '$host/sim/boardsim' BATTERY | grep -qx '\[BATTERY\] 4012 V'"
    # boardrun on the board runs the board executable (under the emulator),
    # not the host build beside it: the GPS port is a pty of the plain board.
    check "boardsim --exec boardrun runs the board executable" \
        sh -c "BOARDTEST_EXE='$exe' '$host/sim/boardsim' --exec '$host/boardrun' -- --junit - BATTERY GPS 2>&1 |
               grep -q 'tests=\"2\" failures=\"0\" errors=\"0\"'"
else
    echo "skip end-to-end cases (no $e2e)"
fi

# ---- the archive
archive=$build/boardtest-board.tar.gz
mkdir -p "$work/root"
if tar -xzf "$archive" -C "$work/root" 2>"$work/log"; then
    ok "archive unpacks"
    r=$work/root
    check "archive: bin/boardtest, the stripped executable" \
        sh -c "[ -x '$r/bin/boardtest' ] && ! $readelf -S '$r/bin/boardtest' | grep -q '\.symtab'"
    bad=
    while read -r name; do
        [ "$(readlink "$r/bin/$name")" = boardtest ] || bad="$bad $name"
    done <"$names"
    check "archive: a link per test name${bad:+ (missing:$bad)}" test -z "$bad"
    check "archive: bin/boardrun beside boardtest" test -x "$r/bin/boardrun"
    check "archive: manual page" test -f "$r/share/man/man1/boardtest.1"
    check "archive: boardrun's manual page" test -f "$r/share/man/man1/boardrun.1"
    check "archive: its build id is the SHA-256 of its boardtest (boardrun --build)" \
        sh -c "[ \"\$(cat '$r/share/boardtest/build-id')\" = \"sha256:\$(sha256sum <'$r/bin/boardtest' | cut -d' ' -f1)\" ]"
    check "archive: tslib's licence (LGPL-2.1) and where its source comes from" \
        sh -c "grep -q 'GNU LESSER GENERAL PUBLIC LICENSE' '$r/share/doc/boardtest/tslib/COPYING' &&
               grep -q 'tslib 1.22' '$r/share/doc/boardtest/SOURCES'"
    check "archive: SOURCES names the tslib source that was built (a directory is not called the release)" \
        sh -c "if grep -q '^tslib 1.22 (tar-' '$r/share/doc/boardtest/SOURCES'; then grep -q 'release tarball' '$r/share/doc/boardtest/SOURCES';
               else ! grep -q 'release tarball' '$r/share/doc/boardtest/SOURCES'; fi"
    check "archive: a link started by its name" \
        sh -c "cd '$r/bin' && [ \"\$($emulator ./SENSOR)\" = \"\$(printf '[SENSOR] start test\n[SENSOR] end test')\" ]"
else
    fail "archive unpacks"; cat "$work/log"
fi

# ---- system calls no older than the oldest kernel
check "kernel age: no call newer than Linux 2.6.24 outside kernel-age.allowed" \
    sh check/kernel-age.sh "$exe" "$names"
grep -E '^ +[0-9]+ ' "$work/log" | tr -s ' ' | sed 's/^ /  /' | paste -sd' ' | fold -s -w 100

echo "board: $passed passed, $failed failed"
[ $failed -eq 0 ]
