#!/bin/sh
# scripts/board refuses a TSLIB_SOURCE that is neither tslib's release
# tarball nor a source directory, in one line, before it installs or builds
# anything.  Usage: check/board_source.sh
set -u
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty"
failed=0
while IFS='|' read -r source message; do
    TSLIB_SOURCE=$source timeout 60 scripts/board >"$work/out" 2>"$work/err"
    status=$?
    if [ $status -eq 1 ] && [ ! -s "$work/out" ] && [ "$(cat "$work/err")" = "board: $message" ]; then
        echo "ok   TSLIB_SOURCE=$source"
    else
        echo "FAIL TSLIB_SOURCE=$source: status $status"; cat "$work/out" "$work/err"
        failed=1
    fi
done <<EOF2
/dev/null|TSLIB_SOURCE=/dev/null is neither a file (tslib's release tarball) nor a source directory
$work/missing|TSLIB_SOURCE=$work/missing: no such file or directory
$work/empty|TSLIB_SOURCE=$work/empty is a directory without tslib's source (no src/tslib.h)
EOF2
exit $failed
