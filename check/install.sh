#!/bin/sh
# Installs the build into a scratch prefix and checks the executable, one
# link per test name, and the manual page; then starts a link by its name.
# Usage: install.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail=0
[ -x "$prefix/bin/boardtest" ] || { echo "no bin/boardtest"; fail=1; }
[ -x "$prefix/bin/boardrun" ] || { echo "no bin/boardrun"; fail=1; }
for page in boardtest boardrun boardsim; do
    [ -f "$prefix/share/man/man1/$page.1" ] || { echo "no man page $page.1"; fail=1; }
    # The page formats without a warning.
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page.1: $warnings"; fail=1; }
done
# One link per row of the table of tests, and no other.
[ -s "$build/test-names" ] || { echo "no $build/test-names"; exit 1; }
for n in $(cat "$build/test-names"); do
    [ "$(readlink "$prefix/bin/$n")" = boardtest ] || { echo "bad link $n"; fail=1; }
done
# The station's runner finds the boardtest installed beside it.
out=$(PATH=/nonexistent "$prefix/bin/boardrun" AUDIO SENSOR 2>&1) || { echo "installed boardrun failed: $out"; fail=1; }
echo "$out" | grep -qx '2 tests: 0 passed, 0 failed, 0 errors, 2 skipped, 0 for the operator' ||
    { echo "installed boardrun printed: $out"; fail=1; }
links=$(find "$prefix/bin" -type l | wc -l)
[ "$links" -eq "$(wc -l <"$build/test-names")" ] || { echo "$links links"; fail=1; }
# A link started by its full path runs its test too.
out=$("$prefix/bin/AUDIO")
[ "$out" = "$(printf '[AUDIO] start test\n[AUDIO] end test')" ] || { echo "full path printed: $out"; fail=1; }
out=$(cd "$prefix/bin" && ./SENSOR)
[ "$out" = "$(printf '[SENSOR] start test\n[SENSOR] end test')" ] || { echo "./SENSOR printed: $out"; fail=1; }
out=$(PATH="$prefix/bin" WIRELESS)
[ "$out" = "$(printf '[WIRELESS] start test\n[WIRELESS] end test')" ] || { echo "WIRELESS printed: $out"; fail=1; }
[ $fail -eq 0 ] && echo "install: ok"
exit $fail
