#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each target for a bounded time on a copy of its
# seed corpus (the corpus in the tree never grows); libFuzzer runs every seed first. The seeds alone
# run with the other tests too (CTest FuzzCorpusReplay.*, in any build with the tests).
#   FUZZ_SECONDS    seconds of fuzzing per target (default 30; 0 replays the seeds only)
#   FUZZ_BUILD_DIR  build folder (default build-fuzz)
# Exits non-zero when any target crashes, leaks or trips a sanitizer; the input that did it is kept
# under <build>/fuzz-artifacts/<target>/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
targets=(request_reading http_date mime_reading robot_request authentication_results sender_address lean_request lean_bundle reader lean_page)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DLETTERWEB_FUZZ=ON -DLETTERWEB_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# What vmime leaks (a charset converter it fails to use, for one) is not ours to fix.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/fuzz/lsan.supp}

# The failed check or sanitizer finding, then the end of the log (stack, input).
report() {
    grep -m 3 -E '^(request reading|http date|mime reading|robot request|authentication results|sender address|lean request|lean bundle|reader|lean page): |ERROR: |runtime error: ' "$1" || true
    tail -n 30 "$1"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()

for target in "${targets[@]}"; do
    binary=$build/fuzz/fuzz_$target
    artifacts=$build/fuzz-artifacts/$target/
    mkdir -p "$artifacts"
    options=(-artifact_prefix="$artifacts" -timeout=10 -print_final_stats=0)
    if [ -f "$root/fuzz/$target.dict" ]; then
        options+=(-dict="$root/fuzz/$target.dict")
    fi

    if [ "$seconds" -le 0 ]; then
        echo "== $target: replaying the seed corpus"
        if ! "$binary" "${options[@]}" -runs=0 "$root/fuzz/corpus/$target" >"$work/$target.replay.log" 2>&1; then
            report "$work/$target.replay.log"
            failed+=("$target (replay)")
        fi
        continue
    fi

    echo "== $target: fuzzing for ${seconds}s"
    mkdir -p "$work/$target"
    cp -r "$root/fuzz/corpus/$target/." "$work/$target/"
    if ! "$binary" "${options[@]}" -max_total_time="$seconds" "$work/$target" \
        >"$work/$target.fuzz.log" 2>&1; then
        report "$work/$target.fuzz.log"
        failed+=("$target (fuzzing)")
        continue
    fi
    grep -E "^#[0-9]+[[:space:]]" "$work/$target.fuzz.log" | tail -n 1 || true
    tail -n 1 "$work/$target.fuzz.log"
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing failed: ${failed[*]} (inputs under $build/fuzz-artifacts/)" >&2
    exit 1
fi
echo "fuzzing passed: ${targets[*]}"
