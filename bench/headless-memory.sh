#!/usr/bin/env bash
# The memory of a quiet headless Letterweb, as a user service runs it: started on sandboxed
# settings and data folders with no display, asked for one page, left idle, then measured from
# /proc. Prints RSS, private memory and PSS, and how many files the process has mapped of the
# desktop libraries (Qt Widgets, Qt Gui, GL, xcb, fontconfig) and of those its modules load on
# demand (the mail library vmime, the secret store's QtKeychain and libsecret, GnuTLS), and of
# Qt Network, which it does not use. It judges nothing; it fails only when Letterweb does not
# start or does not answer.
#
#   bench/headless-memory.sh                          uses build/app/letterweb
#   LETTERWEB_BIN=/path/letterweb bench/headless-memory.sh
#
# Knobs (environment): BENCH_IDLE_SECONDS (default 3), BENCH_TOP_MAPPINGS (default 12: the
# files holding the most resident memory, listed after the figures; 0 for none).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
bin=${LETTERWEB_BIN:-${LETTERWEB_BUILD:-$root/build}/app/letterweb}
idle=${BENCH_IDLE_SECONDS:-3}
top=${BENCH_TOP_MAPPINGS:-12}

tmp=$(mktemp -d /tmp/letterweb-memory.XXXXXX)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
require_tools curl awk
[ -x "$bin" ] || { echo "no program at $bin: build it first (cmake --build build --target letterweb)" >&2; exit 2; }

lw_pid=
cleanup() {
    stop_pid "$lw_pid"
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A private settings store, data folder and runtime folder; no display of any kind.
export XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/run HOME=$tmp/home
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

"$bin" --create-default-cache >"$tmp/setup.log" 2>&1 || { cat "$tmp/setup.log" >&2; exit 1; }
port=$(free_port)
"$bin" --set Server/Port "$port" >>"$tmp/setup.log" 2>&1 || { cat "$tmp/setup.log" >&2; exit 1; }

"$bin" --headless >"$tmp/letterweb.log" 2>&1 &
lw_pid=$!
wait_port "$port" "$lw_pid" || die "letterweb did not start listening on port $port"
status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -x "http://127.0.0.1:$port" http://localserver/) ||
    die "no answer from http://localserver/ through letterweb"
[ "$status" != 000 ] || die "no HTTP answer from http://localserver/ through letterweb"
sleep "$idle"
kill -0 "$lw_pid" 2>/dev/null || die "letterweb ended while idle"

echo "letterweb --headless, idle ${idle} s after one request (http://localserver/: $status): $bin"
awk '/^Rss:/ { rss = $2 } /^Pss:/ { pss = $2 } /^Private_(Clean|Dirty):/ { private += $2 }
     END { printf "  RSS      %6.1f MB\n  private  %6.1f MB\n  PSS      %6.1f MB\n", rss / 1024, private / 1024, pss / 1024 }' \
    "/proc/$lw_pid/smaps_rollup"
for lib in libQt6Widgets libQt6Gui libGL libxcb libfontconfig libvmime libqt6keychain libsecret libgnutls \
    libQt6Network; do
    count=$(awk -v lib="$lib" '$6 != "" { n = split($6, part, "/"); if (index(part[n], lib) == 1) print $6 }' \
        "/proc/$lw_pid/maps" | sort -u | wc -l)
    printf '  mapped %-14s %d file(s)\n' "$lib" "$count"
done
if [ "$top" -gt 0 ]; then
    echo "  resident memory by mapping (largest $top, KB):"
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anonymous]" : $6) }
         /^Rss:/ { rss[name] += $2 }
         END { for (n in rss) printf "%8d  %s\n", rss[n], n }' "/proc/$lw_pid/smaps" |
        sort -rn | head -n "$top" | sed 's/^/  /'
fi
