#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, then builds and runs every test twice: in a normal build
# and in an AddressSanitizer + UndefinedBehaviorSanitizer build. Then replays the fuzz corpora
# and fuzzes each target briefly (FUZZ_SECONDS, default 20; 0 skips the fuzzing). The mail and
# proxy tests also run under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
jobs=$(nproc)

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
run_suite() {
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    # Each test runs in its own process; the server tests use ephemeral loopback ports.
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 | tee -a "$summary"
}

echo "== tests"
run_suite "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
    run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DLETTERWEB_SANITIZE=ON

# The mail and proxy tests under ThreadSanitizer (a third build; LETTERWEB_TSAN_RUN=0 skips it).
if [ "${LETTERWEB_TSAN_RUN:-1}" = 1 ]; then
    echo "== mail and proxy tests with ThreadSanitizer"
    bash "$root/scripts/tsan.sh" | tee -a "$summary"
fi

if [ -x "$root/scripts/fuzz.sh" ] || [ -f "$root/scripts/fuzz.sh" ]; then
    echo "== fuzzing"
    FUZZ_SECONDS=${FUZZ_SECONDS:-20} bash "$root/scripts/fuzz.sh"
fi

# Both suites together, in the one closing line every runner understands.
awk '/tests passed, [0-9]+ tests failed out of/ { failed += $4; total += $NF }
     END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "$summary"
