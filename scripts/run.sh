#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine with what building and running need (not the test tools:
# scripts/test.sh adds those), builds Letterweb and runs it on its embedded defaults: a cache
# database under $XDG_DATA_HOME/letterweb (created and recorded in the settings when none is
# configured yet), listening on port 8080. Extra arguments go to letterweb (default --headless).
#
# A new build/ is configured for a quick build (scripts/quick-build-options.sh). A build/
# configured before (by scripts/test.sh or by hand) is used as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
if [ ! -f "$root/build/CMakeCache.txt" ]; then
    source "$root/scripts/quick-build-options.sh"
    cmake -S "$root" -B "$root/build" -G Ninja "${quick_build_options[@]}" >/dev/null
fi
cmake --build "$root/build" --target letterweb
"$root/build/app/letterweb" --create-default-cache
if [ $# -eq 0 ]; then set -- --headless; fi
exec "$root/build/app/letterweb" "$@"
