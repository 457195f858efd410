#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Letterweb and runs it on its embedded defaults:
# a cache database under $XDG_DATA_HOME/letterweb (created and recorded in the settings when none
# is configured yet), listening on port 8080. Extra arguments go to letterweb (default --headless).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target letterweb
"$root/build/app/letterweb" --create-default-cache
if [ $# -eq 0 ]; then set -- --headless; fi
exec "$root/build/app/letterweb" "$@"
