#!/usr/bin/env bash
# Builds the mail and proxy tests with ThreadSanitizer in build-tsan/ and runs them: the mail
# worker and the serving thread share nothing but what crosses between them on purpose, and
# this is where a slip shows. Needs the packages of scripts/install-deps.sh --test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${TSAN_BUILD_DIR:-$root/build-tsan}
jobs=$(nproc)
# Run alone too, it shares the compiler cache of the other builds of this tree and its clones.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# -O1, as the sanitizer's authors advise: fast enough to run, cheaper to compile than -O2.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLETTERWEB_TSAN=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" >/dev/null
# Only these programs and what they link (the local pages build their listings on a thread).
cmake --build "$dir" -j "$jobs" --target MapiSessionTest MailSystemTest LeanRoadTest ProxyTest LocalPagesProxyTest
# Qt, GLib and vmime are not built with the sanitizer: reports from inside them are suppressed.
# Everything our threads hand each other goes through the mail worker's mutex-guarded queues,
# which the sanitizer sees; glibc's asynchronous name lookup is answered synchronously in this
# build (tests/support/SyncResolver.cpp).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 -R '^(MapiSessionTest|MailSystemTest|LeanRoadTest|ProxyTest|LocalPagesProxyTest)'
