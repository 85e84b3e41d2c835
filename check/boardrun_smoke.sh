#!/bin/sh
# Smoke of a boardrun binary (host, or ARM under an emulator) against a
# stand-in boardtest script, so that it needs no device and no simulator:
# its terminal, its time limit (the whole process group ends) and its exit
# statuses.  Usage: boardrun_smoke.sh [EMULATOR [EMULATOR-ARGS...]] BOARDRUN
set -u
run="$*"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/boardtest" <<'STANDIN'
#!/bin/sh
case $1 in
AUDIO) echo "[AUDIO] start test"; echo "[AUDIO] end test" ;;
VIBRATOR) echo "[VIBRATOR] start test"; echo "[VIBRATOR] error"; exit 255 ;;
BATTERY) [ -t 1 ] && tty=yes || tty=no
         printf '[BATTERY] start test\n[BATTERY] 4012 V\n[BATTERY] end test\n'
         echo "stdout is a terminal: $tty" >&2 ;;
KEY911) printf '[KEY911] start test\n[KEY911] '; echo 'Waiting For Key Press'
        sleep 60; echo "[KEY911] Key Press Down!! " ;;
esac
STANDIN
chmod +x "$dir/boardtest"
fail=0
check() {   # check WHAT WANT_STATUS WANT_LINE_REGEX ARGS...
    what=$1; want_rc=$2; want=$3; shift 3
    got=$($run --boardtest "$dir/boardtest" --log-dir "$dir/logs" "$@" 2>&1); rc=$?
    if [ $rc -ne "$want_rc" ] || ! printf '%s\n' "$got" | grep -qxE -- "$want"; then
        echo "FAIL $what: rc=$rc output:"; echo "$got"; fail=1
    else
        echo "ok   $what"
    fi
}
check "banners only" 0 "AUDIO +skip +[0-9.]+ s / 5 s +banners only: nothing to check" AUDIO
check "pass line" 0 "1 tests: 1 passed, 0 failed, 0 errors, 0 skipped, 0 for the operator" BATTERY
grep -qx 'stdout is a terminal: yes' "$dir/logs/BATTERY.err" || { echo "FAIL stdout not a terminal"; fail=1; }
check "ended the process" 1 \
    "VIBRATOR +error +[0-9.]+ s / 10 s +\[VIBRATOR\] error \(exit status 255, no end banner\)" VIBRATOR
start=$(date +%s)
check "past its limit" 1 \
    "KEY911 +error +[0-9.]+ s / 1 s +past its limit of 1 s: \[KEY911\] Waiting For Key Press" --limit KEY911=1 KEY911
[ $(($(date +%s) - start)) -lt 30 ] || { echo "FAIL the stand-in's sleep was waited for"; fail=1; }
[ "$(cat "$dir/logs/KEY911.out")" = "$(printf '[KEY911] start test\n[KEY911] Waiting For Key Press')" ] ||
    { echo "FAIL output before the limit lost:"; cat "$dir/logs/KEY911.out"; fail=1; }
# Stopped by a signal: the running test ends as an error with what it
# printed, the rest is not run, the summary and reports still come.
$run --boardtest "$dir/boardtest" --tap "$dir/stopped.tap" KEY911 AUDIO >"$dir/stopped.out" 2>&1 &
pid=$!
sleep 1
kill -TERM $pid
wait $pid; rc=$?
if [ $rc -ne 1 ] ||
   ! grep -qE '^KEY911 +error +[0-9.]+ s / 60 s +interrupted: \[KEY911\] Waiting For Key Press$' "$dir/stopped.out" ||
   ! grep -qx '1 tests: 0 passed, 0 failed, 1 errors, 0 skipped, 0 for the operator' "$dir/stopped.out" ||
   ! grep -qx 'not ok 1 - KEY911' "$dir/stopped.tap"; then
    echo "FAIL stopped by SIGTERM: rc=$rc"; cat "$dir/stopped.out"; fail=1
else
    echo "ok   stopped by SIGTERM"
fi
check "unknown test" 2 "boardrun: unknown test name 'GPX'" GPX
# A build without records (the board's, armel) says so before any test.
if [ "${BOARDRUN_RECORDS:-1}" = 0 ]; then
    check "no records in this build" 2 "boardrun: --results: records are not in this build of boardrun" \
        --results "$dir/r.db" AUDIO
    got=$($run history --results "$dir/r.db" 2>&1); rc=$?
    if [ $rc -ne 2 ] || [ "$got" != "boardrun: history: records are not in this build of boardrun" ]; then
        echo "FAIL no history in this build: rc=$rc $got"; fail=1
    else
        echo "ok   no history in this build"
    fi
fi
exit $fail
