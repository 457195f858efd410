#!/usr/bin/env bash
# The codec of the lean road's bundle, chosen by measurement: packs every page of the shared corpus
# (../shared/corpus/pages/ beside the project) with brotli and zstd (and zstd with a dictionary
# trained on the other pages), prints sizes, base64 sizes and CPU times per page and their
# medians, the lean reply mail against brotli -q 11 + base64, and the robot's and gateway's CPU
# for bundles of about 1 MB. It judges nothing.
#
#   bench/lean-codec.sh                       builds build-bench-lean/ (Release) and runs
#   LETTERWEB_BUILD=DIR bench/lean-codec.sh   another build folder
#   LEAN_CORPUS=DIR                           another folder of NAME/source.html pages
#   LEAN_NO_DICTIONARY=1                      leaves out the dictionary (its training takes a while)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LETTERWEB_BUILD:-$root/build-bench-lean}
corpus=${LEAN_CORPUS:-$root/../shared/corpus/pages}
if [ -z "${LEAN_CORPUS:-}" ] && [ ! -d "$corpus" ]; then
    # From another worktree of the repository: beside the main checkout.
    common=$(cd "$root" && cd "$(git rev-parse --git-common-dir)/.." && pwd)
    corpus=$common/../shared/corpus/pages
fi

echo "== building $build"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLETTERWEB_TESTS=OFF -DLETTERWEB_BENCH=ON \
    >"$build/bench-configure.log" 2>&1 || { tail -n 30 "$build/bench-configure.log"; exit 1; }
cmake --build "$build" --target letterweb_bench_lean_codec >"$build/bench-build.log" 2>&1 ||
    { tail -n 30 "$build/bench-build.log"; exit 1; }

options=()
if [ -n "${LEAN_NO_DICTIONARY:-}" ]; then
    options+=(--no-dictionary)
fi
"$build/bench/letterweb_bench_lean_codec" "$corpus" "${options[@]}"
