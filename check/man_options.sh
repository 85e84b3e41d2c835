#!/bin/sh
# Each command's options in its manual page against its table (the usage
# `--help` prints, which is made from the table): the same names, no more,
# no fewer.  check/man_options.sh MAN_PAGE BOARDRUN
set -eu
man=$1
boardrun=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

# The option names of a usage text: "  --name ..." and "  -h, --help".
from_usage() {
    sed -n 's/^  \(-[a-z], \)\{0,1\}\(--[a-z-]*\).*/\2/p' | sort -u
}
# The option names in the .TP entries of a part of the manual page (from a
# line matching $1 up to the next line matching $2).
from_man() {
    awk -v from="$1" -v to="$2" '
        $0 ~ from { on = 1; next }
        on && $0 ~ to { exit }
        on && tp { print; tp = 0; next }
        on && /^\.TP/ { tp = 1 }' "$man" |
        sed 's/\\-/-/g' | grep -o -- '--[a-z][a-z-]*' | sort -u
}
compare() {   # compare WHAT USAGE_FILE MAN_FILE
    if ! diff -u "$2" "$3" >"$tmp/diff"; then
        echo "$1: the manual page's options differ from its table (- table, + manual page):" >&2
        cat "$tmp/diff" >&2
        fail=1
    fi
}

"$boardrun" --help | from_usage >"$tmp/run.usage"
from_man '^\.SH OPTIONS' '^\.SH ' >"$tmp/run.man"
compare boardrun "$tmp/run.usage" "$tmp/run.man"
for cmd in history yield; do
    "$boardrun" $cmd --help | from_usage >"$tmp/$cmd.usage"
    from_man "^\\.SS $cmd\$" '^\.S[SH] ' >"$tmp/$cmd.man"
    compare "boardrun $cmd" "$tmp/$cmd.usage" "$tmp/$cmd.man"
done
# serve: only where this build has it.
if "$boardrun" serve --help >"$tmp/serve.help" 2>/dev/null; then
    from_usage <"$tmp/serve.help" >"$tmp/serve.usage"
    from_man '^\.SS Options' '^\.S[SH] ' >"$tmp/serve.man"
    compare "boardrun serve" "$tmp/serve.usage" "$tmp/serve.man"
fi
# line: where this build has it (serve and records).
if "$boardrun" line --help >"$tmp/line.help" 2>/dev/null; then
    from_usage <"$tmp/line.help" >"$tmp/line.usage"
    from_man '^\.SS line options' '^\.S[SH] ' >"$tmp/line.man"
    compare "boardrun line" "$tmp/line.usage" "$tmp/line.man"
fi
exit $fail
