#!/bin/sh
# Runs every libFuzzer target for longer than CI does and prints what each
# reached.  usage: bench/fuzz.sh [SECONDS-PER-TARGET] [BUILD-DIR]
# The build directory is configured with clang when it does not exist yet;
# the corpus grows under BUILD-DIR/check/fuzz/corpus, logs go beside it.
set -eu
secs=${1:-300}
src=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$src/build-fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DBOARDTEST_WERROR=ON >/dev/null
fi
cmake --build "$build" -j2 >/dev/null
status=0
for f in "$build"/check/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=$build/check/fuzz/corpus/$name
    log=$build/check/fuzz/$name.log
    mkdir -p "$corpus"
    echo "== $name: $secs s"
    if "$f" -max_total_time="$secs" -print_final_stats=1 "$corpus" "$src/check/fuzz/seeds/$name" >"$log" 2>&1; then
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
        echo "   corpus: $(ls "$corpus" | wc -l) inputs; no finding"
    else
        status=1
        echo "   FINDING (see $log):"
        grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" || tail -20 "$log"
    fi
done
exit $status
