#!/usr/bin/env bash
# Fails when a C++ source or header of the tree differs from what .clang-format makes of it, and
# names the files. `clang-format -i FILE` puts a file right.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$report"; then
    grep -oE '^[^:]+:[0-9]+:[0-9]+: error' "$report" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
    exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"
