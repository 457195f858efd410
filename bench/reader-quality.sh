#!/usr/bin/env bash
# Reader extraction on the page corpus: per page the word-level F1 of our article and of the raw
# page against the reference reader view (score_text.py), the bytes (page, article, article as
# brotli -q 11 + base64: what the text mode would mail) and the CPU time of the extraction; then
# the images the page uses (the image finder) and its CPU time; then the medians and the p10 of F1, ours beside the raw page's, measured in the same run.
#
#   bench/reader-quality.sh [NAME...]      every page of the corpus, or the named ones
#   LETTERWEB_BUILD=build-rel bench/reader-quality.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${LETTERWEB_BUILD:-$root/build}
reader=${READER_BIN:-$build/bench/letterweb_bench_reader}
# Beside the main tree, or beside the folder of worktrees.
corpus=${READER_CORPUS:-$(dirname "$root")/shared/corpus}
[ -d "$corpus" ] || corpus=$(dirname "$(dirname "$root")")/shared/corpus
source "$here/lib.sh"
require_tools python3 brotli base64 awk sort
[ -x "$reader" ] || { echo "reader-quality: no $reader (build target letterweb_bench_reader)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/letterweb-reader.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    mapfile -t names < <(ls "$corpus/pages")
fi
sources=()
for name in "${names[@]}"; do sources+=("$corpus/pages/$name/source.html"); done

"$reader" "$tmp/out" "${sources[@]}" >"$tmp/timings"

f1() { python3 "$corpus/score_text.py" "$1" "$2" | awk '{print $6}'; }
printf '%-28s %7s %7s %9s %9s %9s %7s %7s %7s\n' page f1 raw-f1 page-B article-B mail-B ms images img-ms
while read -r name pagebytes articlebytes ms images imagems; do
    expected=$corpus/pages/$name/expected.html
    raw=$(f1 "$corpus/pages/$name/source.html" "$expected")
    if [ -f "$tmp/out/$name.html" ]; then
        ours=$(f1 "$tmp/out/$name.html" "$expected")
        mail=$(brotli -q 11 -c "$tmp/out/$name.html" | base64 -w 76 | wc -c)
    else
        ours=0 mail=0
    fi
    printf '%-28s %7.3f %7.3f %9d %9d %9d %7.1f %7d %7.1f\n' "$name" "$ours" "$raw" "$pagebytes" "$articlebytes" \
        "$mail" "$ms" "$images" "$imagems"
    echo "$ours $raw $pagebytes $articlebytes $mail $ms $images $imagems" >>"$tmp/rows"
done <"$tmp/timings"

# Median and p10 of one column (nearest rank).
stat() { awk -v c="$1" '{print $c}' "$tmp/rows" | sort -g | awk -v q="$2" '{v[NR]=$1} END {i=int(q*NR+0.999); if (i<1) i=1; print v[i]}'; }
echo
echo "pages: $(wc -l <"$tmp/rows")   (no article found: $(awk '$4==0' "$tmp/rows" | wc -l))"
echo "F1 median: ours $(stat 1 0.5)  raw page $(stat 2 0.5)"
echo "F1 p10:    ours $(stat 1 0.1)  raw page $(stat 2 0.1)"
echo "bytes median: page $(stat 3 0.5)  article $(stat 4 0.5)  article brotli+base64 $(stat 5 0.5)"
echo "CPU ms per page: median $(stat 6 0.5)  max $(stat 6 1.0)"
echo "images per page: median $(stat 7 0.5)  max $(stat 7 1.0); finding them, CPU ms: median $(stat 8 0.5)  max $(stat 8 1.0)"
