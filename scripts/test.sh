#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine with the building and the test tools (install-deps.sh
# --test), checks that every source is formatted as .clang-format says, then:
#   1. builds the product alone in the normal build (build/): the optimised compile and its
#      warnings, with clang-tidy beside the compiler (findings fail the build; files checked
#      clean before are not checked again), without spending time on test programs that run in
#      step 2; then the program as scripts/run.sh builds it on a new machine (build-quick/, a
#      unity build), so that a clash between two files' private names shows here;
#   2. builds everything with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/) and runs
#      every test there once, the fuzz corpora among them: a fault any test can show, the
#      sanitizers show more plainly;
#   3. runs the mail and proxy tests under ThreadSanitizer (LETTERWEB_TSAN_RUN=0 skips it);
#   4. fuzzes each target briefly with clang's libFuzzer (FUZZ_SECONDS, default 10; 0 only replays;
#      scripts/fuzz.sh with a larger FUZZ_SECONDS fuzzes longer by hand).
# Compiles go through ccache, keyed on paths relative to the tree, so a clean clone elsewhere on
# the same machine reuses what an earlier run compiled.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" --test
jobs=$(nproc)
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
configure_and_build() {
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

started=$SECONDS
stage() { echo "== $1 (at $((SECONDS - started)) s)"; }

stage "format"
bash "$root/scripts/check-format.sh"
bash "$root/scripts/check-layering.sh"

stage "product build with clang-tidy"
configure_and_build "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLETTERWEB_TESTS=OFF \
    -DLETTERWEB_CLANG_TIDY=ON -DCMAKE_UNITY_BUILD=OFF

stage "the quick build of scripts/run.sh"
source "$root/scripts/quick-build-options.sh"
cmake -S "$root" -B "$root/build-quick" -G Ninja "${quick_build_options[@]}" >/dev/null
cmake --build "$root/build-quick" -j "$jobs" --target letterweb

stage "tests with AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DLETTERWEB_SANITIZE=ON
# Each test runs in its own process; the server tests use ephemeral loopback ports.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" --timeout 300 | tee -a "$summary"

if [ "${LETTERWEB_TSAN_RUN:-1}" = 1 ]; then
    stage "mail and proxy tests with ThreadSanitizer"
    bash "$root/scripts/tsan.sh" | tee -a "$summary"
fi

stage "fuzzing"
FUZZ_SECONDS=${FUZZ_SECONDS:-10} bash "$root/scripts/fuzz.sh"

stage "done"
# Every suite together, in the one closing line every runner understands.
awk '/tests passed, [0-9]+ tests failed out of/ { failed += $4; total += $NF }
     END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "$summary"
