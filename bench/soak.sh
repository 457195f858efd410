#!/usr/bin/env bash
# The soak of the serving core, from outside: a headless gateway on a fresh profile with a
# pre-filled cache, our robot answering its request mails with pages from a local nginx (the
# web), steady load for DURATION seconds with about 10 % misses, browse.lwx and new.lwx once a
# second, and every 30 s a fault in turn (stalled clients, resets mid-reply, another program
# holding the write lock). Prints requests, errors, misses asked and stored (byte for byte), the
# slowest wait outside the lock windows, resident memory and descriptors, and the exit status on
# SIGTERM. Not in CI; about DURATION + 30 s.
#
#   bench/soak.sh [DURATION]                 default 180; uses build-rel/ (RelWithDebInfo)
#   LETTERWEB_BUILD=/path/to/build bench/soak.sh 60
#
# Knobs (environment): SOAK_ROWS (rows in the cache, default 50000), SOAK_RATE (requests a
# second, default 100), SOAK_MISS_SHARE (default 0.1), SOAK_PAGE_BYTES (bytes of each stored
# page, default 2000), SOAK_KEEP=1 keeps the scratch folder. Exit status 1 for a fault (an error,
# a miss lost or stored with other bytes, an unclean end), never for a time.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
duration=${1:-180}
build=${LETTERWEB_BUILD:-$root/build-rel}
bin=${LETTERWEB_BIN:-$build/app/letterweb}
robot=${ROBOT_BIN:-$build/robot/letterweb-robot}
rows=${SOAK_ROWS:-50000}
rate=${SOAK_RATE:-100}
miss_share=${SOAK_MISS_SHARE:-0.1}
page_bytes=${SOAK_PAGE_BYTES:-2000}
web_files=500

tmp=$(mktemp -d /tmp/letterweb-soak.XXXXXX)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
require_tools curl nginx sqlite3 python3 awk
for program in "$bin" "$robot"; do
    [ -x "$program" ] || {
        echo "no program at $program: build it first (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
            "-DLETTERWEB_TESTS=OFF && cmake --build build-rel --target letterweb letterweb-robot)" >&2
        exit 2
    }
done

lw_pid=
nginx_pid=
robot_pid=
cleanup() {
    stop_pid "$robot_pid"
    stop_pid "$lw_pid"
    stop_pid "$nginx_pid"
    wait 2>/dev/null || true
    if [ -n "${SOAK_KEEP:-}" ]; then echo "kept: $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the web: nginx serves pages of many sizes, each a miss's answer
mkdir -p "$tmp/web/w" "$tmp/nginx"
python3 - "$tmp/web/w" "$web_files" <<'PY'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = "ship mail page robot harbour anchor deck cargo chart signal é ü ø".split()
for n in range(count):
    size = rng.choice([300, 2000, 9000, 30000, 90000])
    text = []
    while sum(len(t) for t in text) < size:
        text.append(" ".join(rng.choice(words) for _ in range(12)) + "\n")
    body = f"<html><head><title>Web page {n}</title></head><body>\n" + "".join(text) + "</body></html>\n"
    with open(os.path.join(folder, f"{n}.html"), "w", encoding="utf-8") as f:
        f.write(body)
PY
web_port=$(free_port)
static_nginx_conf "$tmp/nginx" "$tmp/web" "$web_port" "text/html html;" "charset utf-8;"
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
wait_port "$web_port" "$nginx_pid" || die "nginx did not start"

# --- the gateway: sandboxed settings, Maildirs, one getweb robot of our own
export XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/run HOME=$tmp/home
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
maildir() { mkdir -p "$1/cur" "$1/new" "$1/tmp"; }
gateway_in=$tmp/mail/gateway-in # the robot's replies, read by the gateway
robot_in=$tmp/mail/robot-in     # the gateway's requests, read by the robot
for d in "$gateway_in" "$robot_in"; do maildir "$d"; done
user=user@ship.test
robot_address=robot@soak.test

lw() { "$bin" "$@" >>"$tmp/setup.log" 2>&1 || { cat "$tmp/setup.log" >&2; die "letterweb $* failed"; }; }
lw --create-default-cache
port=$(free_port)
lw --set Server/Port "$port"
lw --set Gateway/UserAddress "$user"
lw --set Gateway/PageMode full
lw --set Mail/Inbox "maildir://$gateway_in"
lw --set Mail/Sender "maildir://$robot_in"
lw --add-router Rsoak getweb "$robot_address" "$robot_address"
lw --activate-router Rsoak
cache=$(find "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$HOME" -name '*.db' -print -quit)
[ -n "$cache" ] || die "no cache file was created"

# Pages as a gateway keeps them: arrived, most never looked at (new.lwx lists those), a tenth
# served; and one long page, read by the clients that are reset in the middle of it.
sqlite3 "$cache" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO CacheEntry (ID, Request, URL, ServiceStart, ServiceEnd, Responses, LastResponse, Status,
                        ContentProvider, ContentType)
SELECT i, datetime('2026-01-01', '+' || (i / 100) || ' minutes'),
       'http://site' || (i % 997) || '.example/page/' || i || '.html',
       datetime('2026-01-01', '+' || (i / 100) || ' minutes', '+1 minutes'),
       datetime('2026-01-01', '+' || i || ' seconds'),
       CASE WHEN i % 10 = 3 THEN i % 7 + 1 ELSE 0 END,
       CASE WHEN i % 10 = 3 THEN '2026-03-01 12:00:00' END,
       1, 'Getweb', NULL
FROM n;
INSERT INTO CacheContent (ID, Content)
SELECT ID, CAST('<html><head><title>Page ' || ID || '</title></head><body>' ||
                substr(hex(zeroblob($page_bytes)), 1, $page_bytes - 60) || '</body></html>' AS BLOB)
FROM CacheEntry;
INSERT INTO CacheEntry (ID, Request, URL, ServiceStart, ServiceEnd, Responses, Status, ContentProvider)
VALUES ($rows + 1, '2026-01-01 00:00:00', 'http://big.example/big.html', '2026-01-01 00:00:00',
        '2026-01-01 00:00:00', 1, 1, 'Getweb');
INSERT INTO CacheContent (ID, Content) VALUES ($rows + 1, zeroblob(8000000));
COMMIT;
SQL

cat >"$tmp/robot.conf" <<EOF
[Mail]
Inbox=maildir://$robot_in
Sender=maildir://$gateway_in
[Robot]
Address=$robot_address
AllowSenders=$user
OpenHosts=127.0.0.1
RequestsPerHour=1000000
MaxKBPerDay=0
SendResources=false
DefaultMode=full
PollSeconds=1
EOF
"$robot" --config "$tmp/robot.conf" >"$tmp/robot.log" 2>&1 &
robot_pid=$!

"$bin" --headless >"$tmp/letterweb.log" 2>&1 &
lw_pid=$!
wait_port "$port" "$lw_pid" || die "letterweb did not start listening on port $port"
sleep 1 # its mail session logs on

echo "soak: $duration s, $rows rows, $rate requests/s ($miss_share misses), gateway $bin"
status=0
python3 "$here/soak-driver.py" --proxy-port "$port" --web-port "$web_port" --web-root "$tmp/web" \
    --web-files "$web_files" --pid "$lw_pid" --cache "$cache" --rows "$rows" --page-bytes "$page_bytes" \
    --big-url http://big.example/big.html --duration "$duration" --rate "$rate" --miss-share "$miss_share" ||
    status=1

kill -0 "$lw_pid" 2>/dev/null || { fault "the gateway died during the soak"; status=1; }
start=$(date +%s.%N)
kill -TERM "$lw_pid"
exit_status=0
wait "$lw_pid" || exit_status=$?
lw_pid=
took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
echo "  SIGTERM: exit status $exit_status after $took s   [target: 0]"
[ "$exit_status" = 0 ] || { fault "exit status $exit_status on SIGTERM"; status=1; }
if [ "$status" != 0 ]; then
    echo "--- the gateway's log (last lines)"
    tail -n 15 "$tmp/letterweb.log"
fi
exit "$status"
