#!/usr/bin/env bash
# Prints the README's own recipe NAME: the first fenced code block after the line
# "<!-- README-test: NAME -->", without the indentation of its fence, so that the tests run what
# a reader copies. Exit 1 when there is no such block.
# Usage: readme-block.sh README NAME
set -euo pipefail
awk -v marker="<!-- README-test: $2 -->" '
    !wanted && index($0, marker) { wanted = 1; next }
    wanted && !inside && /^[ \t]*```/ { inside = 1; match($0, /^[ \t]*/); indent = RLENGTH; next }
    inside && /^[ \t]*```[ \t]*$/ { found = 1; exit }
    inside { print substr($0, indent + 1) }
    END { exit found ? 0 : 1 }
' "$1" || {
    echo "readme-block.sh: no block \"$2\" in $1" >&2
    exit 1
}
