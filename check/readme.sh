#!/bin/sh
# The two tables of tests that people read against the tests' records, as
# `boardrun --list` prints them: the limit table of the station's page
# (docs/station.md) word for word, and the README's table of tests (names
# in table order, each judged as its record says: "operator", "—" for
# banners only, else the lines it prints).
#     check/readme.sh README.md docs/station.md BOARDRUN
set -eu
readme=$1
station=$2
boardrun=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$boardrun" --list >"$tmp/list"

# The indented block after "The limit table (`boardrun --list`):".
awk 'found && /^    / { sub(/^    /, ""); print; started = 1; next }
     found && started && !/^$/ { exit }
     found && started && /^$/ { print; next }
     /^The limit table \(`boardrun --list`\):$/ { found = 1 }' "$station" |
    sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$tmp/readme-list"
if ! diff -u "$tmp/list" "$tmp/readme-list" >"$tmp/diff"; then
    echo "$station's limit table differs from boardrun --list (- records, + $station):" >&2
    cat "$tmp/diff" >&2
    exit 1
fi

# name and "judged by" of each test, from the records and from the README.
awk 'NR > 1 && /^[A-Z0-9]+  / { k = $2 == "its" ? "its lines" : $2; print $1 " " k }' "$tmp/list" >"$tmp/kinds"
awk -F' [|] ' '/^## The tests$/ { on = 1; next }
     on && /^## / { exit }
     on && /^\| [A-Z0-9]+ \|/ {
         name = $1; sub(/^\| /, "", name)
         v = $3; sub(/ \|$/, "", v)
         k = v == "operator" ? "operator" : v == "—" ? "nothing" : "its lines"
         print name " " k
     }' "$readme" >"$tmp/readme-kinds"
if ! diff -u "$tmp/kinds" "$tmp/readme-kinds" >"$tmp/diff"; then
    echo "README's table of tests differs from the records (- records, + README):" >&2
    cat "$tmp/diff" >&2
    exit 1
fi
echo "README and $station: $(wc -l <"$tmp/kinds") tests, both tables as the records say"
