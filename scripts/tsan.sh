#!/usr/bin/env bash
# Builds the mail and proxy tests with ThreadSanitizer in build-tsan/ and runs them: the mail
# worker and the serving thread share nothing but what crosses between them on purpose, and
# this is where a slip shows. Needs the packages of scripts/install-deps.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${TSAN_BUILD_DIR:-$root/build-tsan}
jobs=$(nproc)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLETTERWEB_TSAN=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target MapiSessionTest MailSystemTest ProxyTest
# Qt, GLib and vmime are not built with the sanitizer: reports from inside them are suppressed,
# and Qt's own event dispatcher replaces GLib's. What Qt's event queue hands from one thread to
# the other is still invisible to it (the queue's lock lives in the uninstrumented library), so
# a unit of work posted to the mail worker is reported as a race until Qt itself is built with
# the sanitizer; read each report with that in mind.
QT_NO_GLIB=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    ctest --test-dir "$dir" --output-on-failure --timeout 600 -R '^(MapiSessionTest|MailSystemTest|ProxyTest)'
