#!/bin/sh
# Start-up smoke of a boardtest binary (host, or ARM under an emulator):
# needs no device.  Usage: smoke.sh [EMULATOR [EMULATOR-ARGS...]] BOARDTEST
# (no blanks inside the words).
set -u
run="$*"
fail=0
check() {   # check NAME EXPECTED_OUTPUT ARGS...
    what=$1; want=$2; shift 2
    got=$($run "$@" 2>&1); rc=$?
    if [ "$got" != "$want" ] || [ $rc -ne 0 ]; then
        echo "FAIL $what: rc=$rc output:"; echo "$got"; fail=1
    else
        echo "ok   $what"
    fi
}
check AUDIO "$(printf '[AUDIO] start test\n[AUDIO] end test')" AUDIO
check NORFLASH "$(printf '[NORFLASH] start test\n[NORFLASH] end test')" NORFLASH
check WIRELESS "$(printf '[WIRELESS] start test\n[WIRELESS] end test')" WIRELESS
check unknown "" NOSUCHTEST
check lower-case "" audio
check empty "" ""
check no-argument "" 
[ $fail -eq 0 ] && echo "smoke: all passed"
exit $fail
