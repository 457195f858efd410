#!/usr/bin/env bash
# Idle CPU of a running Letterweb: with nothing to do, with 100 connections open and silent, and
# with 100 connections that sent half a request. Prints CPU time per second of wall time; an
# event loop that spins shows up here as hundreds of milliseconds per second.
#
#   bench/idle-cpu.sh                     uses build-bench/app/letterweb (built when missing)
#   LETTERWEB_BIN=/path/letterweb bench/idle-cpu.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
seconds=${IDLE_SECONDS:-5}
bin=${LETTERWEB_BIN:-$root/build-bench/app/letterweb}
if [ ! -x "$bin" ]; then
    cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLETTERWEB_TESTS=OFF >/dev/null
    cmake --build "$root/build-bench" --target letterweb >/dev/null
fi
tmp=$(mktemp -d /tmp/letterweb-idle.XXXXXX)
pid=
holder=
cleanup() {
    [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$tmp/config/MURO/Letterweb Proxy" "$tmp/data" "$tmp/run"
chmod 700 "$tmp/run"
"$bin" --create-cache "$tmp/Cache.db"
printf '[Server]\nPort=%s\nCache=%s\n' "$port" "$tmp/Cache.db" >"$tmp/config/MURO/Letterweb Proxy/Gateway.conf"
XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/run \
    "$bin" --headless >"$tmp/letterweb.log" 2>&1 &
pid=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
measure() { # LABEL
    local a b
    a=$(ticks)
    sleep "$seconds"
    b=$(ticks)
    awk -v l="$1" -v t=$((b - a)) -v hz="$hz" -v s="$seconds" \
        'BEGIN { printf "%-40s %8.2f ms CPU per second (%.2f %% of a core)\n", l, t * 1000 / hz / s, t * 100 / hz / s }'
}
hold() { # COUNT PAYLOAD: keeps COUNT connections open, each having sent PAYLOAD
    python3 - "$port" "$1" "$2" <<'PY' &
import socket, sys, time
port, count, payload = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    if payload:
        s.sendall(payload)
    held.append(s)
time.sleep(3600)
PY
    holder=$!
    sleep 1
}

echo "Letterweb idle CPU ($seconds s each)"
measure "nothing to do"
hold 100 ""
measure "100 connections open, nothing sent"
kill "$holder"; holder=
sleep 0.5
hold 100 "GET http://example.org/slow HTTP/1.0"$'\r\n'
measure "100 connections with half a request"
kill "$holder"; holder=
echo "VmRSS: $(awk '/VmRSS/ { print $2 / 1024 " MB" }' "/proc/$pid/status")"
