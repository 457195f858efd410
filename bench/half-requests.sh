#!/usr/bin/env bash
# Holds many connections that each send half a request line against a letterweb running under a
# low open-file limit, then measures how soon a fresh client is answered once the head deadline
# has passed, and the server's CPU time while the idle connections are held.
#   bench/half-requests.sh [BUILD_DIR] [CLIENTS] [NOFILE] [REQUEST_TIMEOUT_S]
set -euo pipefail
build=${1:-build}
clients=${2:-2000}
nofile=${3:-1024}
timeout_s=${4:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
binary="$root/$build/app/letterweb"
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
port=$((20000 + RANDOM % 20000))
"$binary" --create-default-cache >/dev/null
# The default cache step leaves a [Server] section last in the file.
printf 'Port=%s\nRequestTimeout=%s\n' "$port" "$timeout_s" >>"$XDG_CONFIG_HOME/MURO/Letterweb Proxy/Gateway.conf"
(ulimit -n "$nofile"; exec "$binary" --headless) 2>"$work/stderr" &
server=$!
for _ in $(seq 50); do curl -s -o /dev/null -x "http://127.0.0.1:$port" http://localserver/about.lwx && break; sleep 0.1; done

cpu() { awk '{print $14 + $15}' "/proc/$server/stat"; }
tck=$(getconf CLK_TCK)

python3 - "$port" "$clients" >"$work/holder.log" 2>&1 <<'PY' &
import resource, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET http://example.org/half HT")
    held.append(s)
print("holding", len(held), flush=True)
time.sleep(3600)
PY
holder=$!
start=$(date +%s.%N)
for _ in $(seq 100); do grep -q holding "$work/holder.log" 2>/dev/null && break; sleep 0.1; done
sleep 2
c0=$(cpu); sleep 5; c1=$(cpu)
echo "clients holding half requests: $clients (server soft limit $nofile)"
echo "server CPU while they are held: $(echo "scale=1; ($c1 - $c0) * 100 / $tck / 5" | bc) % of a core over 5 s"
echo "descriptors open in the server: $(ls /proc/$server/fd | wc -l)"
t0=$(date +%s.%N)
curl -s -o /dev/null -w '%{http_code}\n' --max-time $((timeout_s * 3)) -x "http://127.0.0.1:$port" http://localserver/about.lwx >"$work/code"
t1=$(date +%s.%N)
waited=$(echo "$t1 - $t0" | bc)
since_start=$(echo "$t1 - $start" | bc)
echo "fresh client: status $(cat "$work/code"), answered $waited s after it connected, $since_start s after the first half request (deadline ${timeout_s} s)"
c2=$(cpu); sleep 5; c3=$(cpu)
echo "server CPU afterwards: $(echo "scale=1; ($c3 - $c2) * 100 / $tck / 5" | bc) % of a core over 5 s"
echo "total server CPU time: $(echo "scale=2; $c3 / $tck" | bc) s"
echo "messages: $(tr '\n' ' ' <"$work/stderr")"
