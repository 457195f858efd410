#!/usr/bin/env bash
# Letterweb against nginx on one machine, side by side: cache hits, the miss path, memory.
# Prints figures and ratios; it never judges a time. It exits non-zero only when something is
# wrong rather than slow (a wrong status, wrong bytes, a short stream, a server that died).
#
#   bench/run.sh                         build build-bench (Release) and run
#   LETTERWEB_BIN=/path/letterweb bench/run.sh
#
# Knobs (environment): BENCH_DURATION (s per wrk run, default 6), BENCH_CONNECTIONS (default 32),
# NGINX_ACCESS_LOG (off|on, default off), BENCH_STREAM_RATE (curl --limit-rate, default 100M),
# BENCH_BIG_BYTES (size of the streamed row, default 999000000; smaller for a quick run),
# BENCH_IDLE (idle connections held during the second hit run, default 5000),
# BENCH_SLOW_RATE (curl --limit-rate of the slow client during the third miss run, default 2M),
# BENCH_MISS_MAIL=1 (only the miss path, with mail on and off: see "Miss path and mail" below),
# BENCH_HITS_ONLY=1 (the cache hit runs only, with their summary),
# BENCH_PERF=DIR (record Letterweb's hit runs with perf into DIR and print their top symbols;
# the recording costs CPU of its own, so the CPU figures of such a run are not comparable).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
duration=${BENCH_DURATION:-6}
connections=${BENCH_CONNECTIONS:-32}
access_log=${NGINX_ACCESS_LOG:-off}
stream_rate=${BENCH_STREAM_RATE:-100M}
big_bytes=${BENCH_BIG_BYTES:-999000000} # a row must stay under SQLite's default 1,000,000,000-byte limit
idle_count=${BENCH_IDLE:-5000}
slow_rate=${BENCH_SLOW_RATE:-2M}
miss_mail=${BENCH_MISS_MAIL:-0}
perf_dir=${BENCH_PERF:-}
hits_only=${BENCH_HITS_ONLY:-0}
[ "$miss_mail" = 1 ] && big_bytes=${BENCH_BIG_BYTES:-1000} # the big row is not streamed then
lua=$here/proxy-load.lua

# shellcheck source=bench/lib.sh
source "$here/lib.sh"
require_tools nginx wrk curl sqlite3 taskset python3
[ -z "$perf_dir" ] || { require_tools perf; mkdir -p "$perf_dir"; }

tmp=$(mktemp -d /tmp/letterweb-bench.XXXXXX)
lw_pid=
nginx_pid=
curl_pid=
idle_pid=
cleanup() {
    stop_pid "$idle_pid"
    stop_pid "$curl_pid"
    stop_pid "$lw_pid"
    stop_pid "$nginx_pid"
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

odds=() # stalls and the like: printed, but they do not change the exit status
odd() { odds+=("$*"); echo "ODD: $*" >&2; }

# --- build ------------------------------------------------------------------------------------
if [ -z "${LETTERWEB_BIN:-}" ]; then
    build=$root/build-bench
    echo "building letterweb (Release) in $build ..."
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLETTERWEB_TESTS=OFF \
            >"$tmp/build.log" 2>&1 || { tail -n 30 "$tmp/build.log"; exit 1; }
    fi
    cmake --build "$build" --target letterweb >>"$tmp/build.log" 2>&1 || { tail -n 30 "$tmp/build.log"; exit 1; }
    LETTERWEB_BIN=$build/app/letterweb
fi
[ -x "$LETTERWEB_BIN" ] || die "no executable at $LETTERWEB_BIN"

# --- helpers ----------------------------------------------------------------------------------
core_jiffies() { # CPU: "busy total" jiffies of that core from /proc/stat
    awk -v c="cpu$1" '$1 == c { t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t }' /proc/stat
}
busy_pct() { # "BUSY0 TOTAL0" "BUSY1 TOTAL1"
    awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
        if (y[2] > x[2]) printf "%.0f", 100 * (y[1] - x[1]) / (y[2] - x[2]); else print "n/a" }'
}
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
db=$tmp/cache.db
q() { sqlite3 -cmd '.timeout 10000' "$db" "$@"; }
alive() { kill -0 "$lw_pid" 2>/dev/null || die "letterweb died"; kill -0 "$nginx_pid" 2>/dev/null || die "nginx died"; }

declare -A R # results: R[label.field]

# measure LABEL PID PORT MODE URL: one wrk run, with the server's CPU time around it.
measure() {
    local label=$1 pid=$2 port=$3 mode=$4 url=$5 out line t0 t1 kv c0 c1
    c0=$(core_jiffies 0)
    c1=$(core_jiffies 1)
    t0=$(cpu_ticks "$pid")
    out=$("${client_cpu[@]}" wrk -t1 -c"$connections" -d"${duration}s" --timeout 5s -s "$lua" \
        "http://127.0.0.1:$port" -- "$mode" "$url" 2>&1) || { echo "$out"; die "wrk failed ($label)"; }
    t1=$(cpu_ticks "$pid")
    R[$label.core0]=$(busy_pct "$c0" "$(core_jiffies 0)")
    R[$label.core1]=$(busy_pct "$c1" "$(core_jiffies 1)")
    line=$(grep '^WRKRESULT' <<<"$out") || { echo "$out"; die "wrk printed no result ($label)"; }
    for kv in ${line#WRKRESULT }; do R[$label.${kv%%=*}]=${kv#*=}; done
    R[$label.ticks]=$((t1 - t0))
    R[$label.rps]=$(awk -v n="${R[$label.requests]}" -v d="${R[$label.duration_us]}" 'BEGIN { printf "%.0f", n / (d / 1e6) }')
    R[$label.cpu_us]=$(awk -v t="$((t1 - t0))" -v hz="$clk_tck" -v n="${R[$label.requests]}" \
        'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a" }')
    R[$label.sockerr]=$((${R[$label.connect]} + ${R[$label.read]} + ${R[$label.write]} + ${R[$label.timeout]}))
    printf '  %-16s %8s req/s  p50 %6.2f ms  p99 %6.2f ms  CPU %7s us/req  busy: CPU0 %s%% CPU1 %s%%  status>399 %s  socket errors %s (c%s r%s w%s t%s)\n' \
        "$label" "${R[$label.rps]}" "$(awk -v u="${R[$label.p50_us]}" 'BEGIN{print u/1000}')" \
        "$(awk -v u="${R[$label.p99_us]}" 'BEGIN{print u/1000}')" "${R[$label.cpu_us]}" "${R[$label.core0]}" "${R[$label.core1]}" "${R[$label.status]}" \
        "${R[$label.sockerr]}" "${R[$label.connect]}" "${R[$label.read]}" "${R[$label.write]}" "${R[$label.timeout]}"
}
# perf_measure LABEL PID PORT MODE URL: measure, recorded by perf when BENCH_PERF names a folder;
# the symbols that took the most samples are printed after the run.
perf_measure() {
    if [ -z "$perf_dir" ]; then
        measure "$@"
        return
    fi
    local data perf_pid stat_pid
    data=$perf_dir/$(tr '/+' '--' <<<"$1")
    "${client_cpu[@]}" perf record -q -F 2000 -p "$2" -o "$data.data" >/dev/null 2>&1 &
    perf_pid=$!
    "${client_cpu[@]}" perf stat -x, -e raw_syscalls:sys_enter -p "$2" -o "$data.syscalls" >/dev/null 2>&1 &
    stat_pid=$!
    sleep 0.5
    measure "$@"
    kill -INT "$perf_pid" "$stat_pid" 2>/dev/null || true
    wait "$perf_pid" "$stat_pid" 2>/dev/null || true
    awk -F, -v n="${R[$1.requests]}" '$3 ~ /sys_enter/ && n > 0 { printf "  perf: %.1f system calls per request (taken over the run and half a second before it)\n", $1 / n }' "$data.syscalls"
    echo "  perf: $data.data; share of samples by object:"
    { perf report -i "$data.data" --no-children --sort dso --stdio 2>/dev/null || true; } |
        awk '/^ +[0-9]/ && n++ < 8 { print "    " $0 }'
    echo "  top symbols (self):"
    { perf report -i "$data.data" --no-children --sort dso,sym --stdio 2>/dev/null || true; } |
        awk -v top="${BENCH_PERF_TOP:-30}" '/^ +[0-9]/ && n++ < top { print "    " $0 }'
}
warm_up() { # PORT URL
    "${client_cpu[@]}" wrk -t1 -c"$connections" -d1s --timeout 5s -s "$lua" "http://127.0.0.1:$1" -- hit "$2" >/dev/null 2>&1 || true
}

miss_run() { # LABEL TAG
    local label=$1 rows before_id added pending
    rows=$(q "SELECT count(*) FROM Cache")
    before_id=$(q "SELECT max(ID) FROM Cache")
    R[$label.rows]=$rows
    measure "$label" "$lw_pid" "$lw_port" miss "http://miss.test/$2/"
    sleep 0.5
    added=$(q "SELECT count(*) FROM Cache WHERE ID > $before_id")
    pending=$(q "SELECT count(*) FROM Cache WHERE ID > $before_id AND Status IN (2, 3) AND URL LIKE 'http://miss.test/$2/%'")
    R[$label.added]=$added
    echo "  $label: $rows rows before; $added rows added ($pending with Status 2) for ${R[$label.requests]} completed requests"
    [ "$pending" -eq "$added" ] || fault "$label: $((added - pending)) new rows are not pending requests"
    [ "$added" -ge "${R[$label.requests]}" ] && [ "$added" -le $((R[$label.requests] + connections)) ] ||
        fault "$label: $added new rows for ${R[$label.requests]} answered misses"
    [ "${R[$label.status]}" -ge "${R[$label.requests]}" ] || fault "$label: some misses were not answered with an error status"
    alive
}
# --- the pages, the cache, the servers --------------------------------------------------------
www=$tmp/www
mkdir -p "$www" "$tmp/nginx/logs" "$tmp/config/MURO/Letterweb Proxy" "$tmp/data"
make_page() { # FILE BYTES: an HTML page of exactly BYTES bytes
    local head='<!DOCTYPE html><html><head><title>bench</title></head><body><p>' tail=$'</p></body></html>\n'
    local fill=$(($2 - ${#head} - ${#tail}))
    { printf '%s' "$head"; head -c "$fill" /dev/zero | tr '\0' 'x'; printf '%s' "$tail"; } >"$1"
    [ "$(stat -c %s "$1")" -eq "$2" ] || die "page $1 has the wrong size"
}
make_page "$www/p2k.html" 2048
make_page "$www/p50k.html" 51200
url2k=http://bench.test/p2k.html
url50k=http://bench.test/p50k.html
urlbig=http://bench.test/big.bin

"$LETTERWEB_BIN" --create-cache "$db" || die "letterweb --create-cache failed"
fill_start=$SECONDS
# No journal and no sync for this one load of a throw-away file, so that the big blob is
# written once (no WAL copy, no fsync); Letterweb puts the file into WAL mode when it opens it.
q >/dev/null <<SQL || die "cannot fill the cache"
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
BEGIN;
INSERT INTO Cache(Request, URL, ServiceStart, ServiceEnd, Responses, Status, Content) VALUES
  (datetime('now','localtime'), '$url2k',  datetime('now','localtime'), datetime('now','localtime'), 0, 1, readfile('$www/p2k.html')),
  (datetime('now','localtime'), '$url50k', datetime('now','localtime'), datetime('now','localtime'), 0, 1, readfile('$www/p50k.html'));
-- A statement of its own: inside a multi-row VALUES the zero blob would be built in memory.
INSERT INTO Cache(Request, URL, ServiceStart, ServiceEnd, Responses, Status, Content) VALUES
  (datetime('now','localtime'), '$urlbig', datetime('now','localtime'), datetime('now','localtime'), 0, 1, zeroblob($big_bytes));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 997)
INSERT INTO Cache(Request, URL, ServiceStart, ServiceEnd, Responses, Status, Content)
  SELECT datetime('now','localtime'), 'http://site' || (i % 991) || '.test/page/' || i,
         datetime('now','localtime'), datetime('now','localtime'), 0, 1, randomblob(256) FROM n;
COMMIT;
SQL

echo "cache filled (1,000 rows, one of $big_bytes bytes) in $((SECONDS - fill_start))s"
nginx_port=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
    types { text/html html; }
    default_type application/octet-stream;
    access_log $( [ "$access_log" = on ] && echo "$tmp/nginx/logs/access.log" || echo off );
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $tmp/nginx/client_body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        root $www;
    }
}
EOF
"${server_cpu[@]}" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
nginx_pid=$!
wait_port "$nginx_port" "$nginx_pid" || die "nginx did not come up"

# start_letterweb [SETTINGS-LINES]: a new Letterweb on a new port. The mail profile is the
# default one (Maildir Inbox and Outbox under $tmp/data) unless the lines (a [Mail] section)
# say otherwise.
start_letterweb() {
    lw_port=$(free_port)
    printf '[Server]\nPort=%s\nCache=%s\n%s\n' "$lw_port" "$db" "${1:-}" >"$tmp/config/MURO/Letterweb Proxy/Gateway.conf"
    # The soft descriptor limit is raised to the hard one, so that thousands of idle connections fit.
    XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data \
        bash -c 'ulimit -n "$(ulimit -Hn)"; exec "$@"' letterweb "${server_cpu[@]}" "$LETTERWEB_BIN" --headless \
        >>"$tmp/letterweb.log" 2>&1 &
    lw_pid=$!
    wait_port "$lw_port" "$lw_pid" || die "letterweb did not come up on port $lw_port"
}
start_letterweb

echo "letterweb: $LETTERWEB_BIN (pid $lw_pid, port $lw_port)"
echo "nginx:     $(nginx -v 2>&1 | sed 's/.*: //') (pid $nginx_pid, port $nginx_port), 1 process, access_log $access_log, sendfile on"
echo "load:      wrk -t1 -c$connections, ${duration}s per run, HTTP/1.0, Connection: close; $pinning"

# Both servers must hand out the very same bytes for the same proxy request.
for page in p2k p50k; do
    url=http://bench.test/$page.html
    for who in "letterweb $lw_port" "nginx $nginx_port"; do
        set -- $who
        code=$(curl -s -x "http://127.0.0.1:$2" -o "$tmp/$1-$page" -w '%{http_code}' "$url") || true
        [ "$code" = 200 ] || die "$1 answered $code for $url"
        cmp -s "$tmp/$1-$page" "$www/$page.html" || die "$1 served other bytes than $www/$page.html for $url"
    done
done

# --- miss path and mail (BENCH_MISS_MAIL=1) -----------------------------------------------------
# The same miss run twice on a cache of 1,000 rows: with mail on, every new row is mailed by the
# mail worker to the Maildir Outbox while the misses go on (idle sending); with mail off, the
# worker is held in the first send (a sendmail that never returns), so the serving thread works
# alone. Printed: misses/s, CPU us per miss, and the ratio on/off (target >= 0.8, and >= 4,000
# misses/s on one core, the server's).
if [ "$miss_mail" = 1 ]; then
    echo
    echo "Miss path and mail (every request a new URL: 404 page and a new row)"
    base_id=$(q "SELECT max(ID) FROM Cache")
    outbox=$tmp/data/letterweb/Outbox
    miss_run mail-on runmailon
    pending_left=$(q "SELECT count(*) FROM Cache WHERE ID > $base_id AND Status = 2")
    drain_start=$(date +%s.%N)
    drained=
    for _ in $(seq 600); do
        if [ "$(q "SELECT count(*) FROM Cache WHERE ID > $base_id AND Status = 2")" -eq 0 ]; then
            drained=$(awk -v s="$drain_start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
            break
        fi
        sleep 0.2
    done
    mailed=$(q "SELECT count(*) FROM Cache WHERE ID > $base_id AND Status = 3")
    in_outbox=$(find "$outbox/new" -type f | wc -l)
    echo "  mail-on: $pending_left rows still pending 0.5 s after the run, all mailed ${drained:-not within 120 }s later;" \
        "$mailed rows marked mailed, $in_outbox mails in the Outbox"
    [ -n "$drained" ] || odd "mail-on: $((R[mail-on.added] - mailed)) rows still pending 120 s after the run"
    [ "$in_outbox" -ge "$mailed" ] || fault "mail-on: $in_outbox mails in the Outbox for $mailed rows marked mailed"

    stop_pid "$lw_pid"
    q "DELETE FROM Cache WHERE ID > $base_id"
    printf '#!/bin/sh\nexec sleep 3600\n' >"$tmp/hung-sendmail"
    chmod +x "$tmp/hung-sendmail"
    start_letterweb "$(printf '[Mail]\nSender=sendmail://%s\nTimeout=3600' "$tmp/hung-sendmail")"
    # The first miss takes the worker into the send that never ends.
    curl -s -x "http://127.0.0.1:$lw_port" -o /dev/null http://miss.test/hold || true
    sleep 0.5
    miss_run mail-off runmailoff
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
    echo
    echo "================================ Summary ================================"
    echo "Miss path, 1,000 rows in the cache, wrk -t1 -c$connections, ${duration}s per run; $pinning"
    printf '%-10s %9s %8s %8s %12s %11s\n' mail 'misses/s' 'p50 ms' 'p99 ms' 'CPU us/miss' 'rows added'
    for l in mail-on mail-off; do
        printf '%-10s %9s %8s %8s %12s %11s\n' "${l#mail-}" "${R[$l.rps]}" "$(awk -v u="${R[$l.p50_us]}" 'BEGIN{printf "%.2f", u/1000}')" \
            "$(awk -v u="${R[$l.p99_us]}" 'BEGIN{printf "%.2f", u/1000}')" "${R[$l.cpu_us]}" "${R[$l.added]}"
    done
    echo "misses/s, mail on / off: $(ratio "${R[mail-on.rps]}" "${R[mail-off.rps]}")   CPU us/miss, on / off: $(ratio "${R[mail-on.cpu_us]}" "${R[mail-off.cpu_us]}")   (targets: >= 4,000 misses/s with mail on, ratio >= 0.8)"
    echo "mail on: the rows made during the run were all mailed to the Maildir Outbox ${drained:-(not) within 120 }s after it ended"
    echo "========================================================================="
    [ ${#odds[@]} -eq 0 ] || { echo "ODD:"; printf '  %s\n' "${odds[@]}"; }
    if [ ${#faults[@]} -gt 0 ]; then
        echo "FAULTS:" >&2
        printf '  %s\n' "${faults[@]}" >&2
        exit 1
    fi
    exit 0
fi

# --- 1. cache hits ----------------------------------------------------------------------------
responses() { q "SELECT Responses FROM Cache WHERE URL = '$1'"; }
echo
echo "Cache hits"
for page in 2k 50k; do
    url=http://bench.test/p$page.html
    warm_up "$nginx_port" "$url"
    measure "nginx/$page" "$nginx_pid" "$nginx_port" hit "$url"
    warm_up "$lw_port" "$url"
    sleep 0.5
    before=$(responses "$url")
    perf_measure "letterweb/$page" "$lw_pid" "$lw_port" hit "$url"
    sleep 0.5
    R[letterweb/$page.counted]=$(($(responses "$url") - before))
    echo "  letterweb/$page responses counted in the cache: ${R[letterweb/$page.counted]} (wrk completed ${R[letterweb/$page.requests]})"
    for who in nginx letterweb; do
        [ "${R[$who/$page.status]}" -eq 0 ] || fault "$who/$page: ${R[$who/$page.status]} answers with a status above 399 on hits"
        [ "${R[$who/$page.requests]}" -gt 0 ] || fault "$who/$page: no request completed"
        per_answer=$((R[$who/$page.bytes] / R[$who/$page.requests]))
        echo "  $who/$page bytes per answer (head + page): $per_answer"
    done
    diff=$((R[letterweb/$page.counted] - R[letterweb/$page.requests]))
    [ "${diff#-}" -le "$connections" ] ||
        fault "letterweb/$page: the cache counted ${R[letterweb/$page.counted]} responses for ${R[letterweb/$page.requests]} served"
    alive
done

# --- 1b. cache hits with idle connections held open ---------------------------------------------
echo
echo "Cache hits (2 KB) with $idle_count idle connections held open (connected, nothing sent)"
rss_before_idle=$(status_kb "$lw_pid" VmRSS)
"${client_cpu[@]}" python3 "$here/hold-idle.py" "$lw_port" "$idle_count" >"$tmp/idle.out" 2>"$tmp/idle.err" &
idle_pid=$!
for _ in $(seq 600); do
    grep -q '^held' "$tmp/idle.out" 2>/dev/null && break
    kill -0 "$idle_pid" 2>/dev/null || break
    sleep 0.1
done
idle_held=$(awk '/^held/ { print $2 }' "$tmp/idle.out")
idle_held=${idle_held:-0}
sleep 1
rss_idle=$(status_kb "$lw_pid" VmRSS)
R[idle.held]=$idle_held
R[idle.bytes_per]=$(awk -v a="$rss_before_idle" -v b="$rss_idle" -v n="$idle_held" \
    'BEGIN { if (n > 0) printf "%.0f", (b - a) * 1024 / n; else print "n/a" }')
echo "  $idle_held idle connections held; letterweb VmRSS $(mb "$rss_before_idle") -> $(mb "$rss_idle") MB: ${R[idle.bytes_per]} bytes per idle connection"
[ "$idle_held" -eq "$idle_count" ] || odd "only $idle_held of $idle_count idle connections could be opened ($(tail -n 1 "$tmp/idle.err" 2>/dev/null))"
warm_up "$lw_port" "$url2k"
sleep 0.5
before=$(responses "$url2k")
measure "letterweb/2k+idle" "$lw_pid" "$lw_port" hit "$url2k"
sleep 0.5
counted=$(($(responses "$url2k") - before))
[ "${R[letterweb/2k+idle.status]}" -eq 0 ] || fault "letterweb/2k+idle: ${R[letterweb/2k+idle.status]} answers above 399"
diff=$((counted - R[letterweb/2k+idle.requests]))
[ "${diff#-}" -le "$connections" ] || fault "letterweb/2k+idle: counted $counted responses for ${R[letterweb/2k+idle.requests]} served"
stop_pid "$idle_pid"
idle_pid=
alive

# The cache hit figures of the summary.
ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
print_hit_summary() {
    local page who l
    echo "Cache hits: HTTP/1.0, new connection per request, wrk -t1 -c$connections, ${duration}s per run"
    echo "nginx: 1 process, access_log $access_log, sendfile on. $pinning"
    printf '%-6s %-10s %9s %8s %8s %12s %9s %9s\n' page server 'req/s' 'p50 ms' 'p99 ms' 'CPU us/req' 'st>399' 'sock err'
    for page in 2k 50k; do
        for who in nginx letterweb; do
            l=$who/$page
            printf '%-6s %-10s %9s %8s %8s %12s %9s %9s\n' "$page" "$who" "${R[$l.rps]}" "$(ms "${R[$l.p50_us]}")" \
                "$(ms "${R[$l.p99_us]}")" "${R[$l.cpu_us]}" "${R[$l.status]}" "${R[$l.sockerr]}"
        done
    done
    echo "CPU us/request, letterweb / nginx:  2 KB $(ratio "${R[letterweb/2k.cpu_us]}" "${R[nginx/2k.cpu_us]}")   50 KB $(ratio "${R[letterweb/50k.cpu_us]}" "${R[nginx/50k.cpu_us]}")   (target <= 0.9)"
    echo "req/s, letterweb / nginx:           2 KB $(ratio "${R[letterweb/2k.rps]}" "${R[nginx/2k.rps]}")   50 KB $(ratio "${R[letterweb/50k.rps]}" "${R[nginx/50k.rps]}")   (capped by the load generator; swings)"
    l=letterweb/2k+idle
    printf '%-6s %-10s %9s %8s %8s %12s %9s %9s\n' "2k" "lw+idle" "${R[$l.rps]}" "$(ms "${R[$l.p50_us]}")" \
        "$(ms "${R[$l.p99_us]}")" "${R[$l.cpu_us]}" "${R[$l.status]}" "${R[$l.sockerr]}"
    echo "With ${R[idle.held]} idle connections / without: req/s $(ratio "${R[$l.rps]}" "${R[letterweb/2k.rps]}")   CPU us/req $(ratio "${R[$l.cpu_us]}" "${R[letterweb/2k.cpu_us]}")   (target: req/s within 10 %); ${R[idle.bytes_per]} bytes per idle connection"
}

if [ "$hits_only" = 1 ]; then
    echo
    echo "================================ Summary ================================"
    print_hit_summary
    echo "========================================================================="
    [ ${#odds[@]} -eq 0 ] || { echo "ODD:"; printf '  %s\n' "${odds[@]}"; }
    if [ ${#faults[@]} -gt 0 ]; then
        echo "FAULTS:" >&2
        printf '  %s\n' "${faults[@]}" >&2
        exit 1
    fi
    exit 0
fi

# --- 2. the miss path -------------------------------------------------------------------------
echo
echo "Miss path (every request a new URL: 404 page and a new row)"
echo "  (the 404 page ends at connection close, without Content-length: wrk counts each as a read error)"
base_id=$(q "SELECT max(ID) FROM Cache")
code=$(curl -s -x "http://127.0.0.1:$lw_port" -o /dev/null -w '%{http_code}' http://miss.test/probe) || true
[ "$code" = 404 ] || fault "a URL without a row answered $code, not 404"
# Pending (2), or already mailed to the robot (3) once Letterweb had an idle moment.
[ "$(q "SELECT Status IN (2, 3) FROM Cache WHERE URL = 'http://miss.test/probe'")" = 1 ] ||
    fault "a URL without a row left no row with Status 2 or 3"
q "DELETE FROM Cache WHERE ID > $base_id"

miss_run miss/1k run1k
q "DELETE FROM Cache WHERE ID > $base_id"
fill=$((100000 - $(q "SELECT count(*) FROM Cache")))
q >/dev/null <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $fill)
INSERT INTO Cache(Request, URL, ServiceStart, ServiceEnd, Responses, Status, Content)
  SELECT datetime('now','localtime'), 'http://site' || (i % 991) || '.test/more/' || i,
         datetime('now','localtime'), datetime('now','localtime'), 0, 1, randomblob(256) FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
miss_run miss/100k run100k

# The same, while one slow client streams the big row: its read must not hold up the writes.
echo "  ... and again while one client streams the $big_bytes-byte row at --limit-rate $slow_rate"
"${client_cpu[@]}" curl -s -x "http://127.0.0.1:$lw_port" --limit-rate "$slow_rate" --max-time $((duration + 10)) \
    -o /dev/null -w '%{http_code} %{size_download}' "$urlbig" >"$tmp/slow.out" 2>&1 &
curl_pid=$!
sleep 1
miss_run miss/100k+slow run100kslow
R[slow.wal]=$(stat -c %s "$db-wal" 2>/dev/null || echo 0)
stop_pid "$curl_pid"
wait "$curl_pid" 2>/dev/null || true
curl_pid=
echo "  the slow client was still reading during the run; WAL file then: $(mb $((R[slow.wal] / 1024))) MB (not checkpointed past the slow reader's snapshot)"

# --- 3. memory --------------------------------------------------------------------------------
echo
echo "Memory"
hwm_runs=$(status_kb "$lw_pid" VmHWM)
echo "  letterweb VmHWM after the hit and miss runs: $(mb "$hwm_runs") MB"
"${client_cpu[@]}" curl -s -x "http://127.0.0.1:$lw_port" --limit-rate "$stream_rate" --max-time 120 \
    -o /dev/null -w '%{http_code} %{size_download}' "$urlbig" >"$tmp/stream.out" 2>&1 &
curl_pid=$!
t0=$(cpu_ticks "$lw_pid")
start=$(date +%s.%N)
samples=()
for _ in $(seq 120); do
    sleep 1
    kill -0 "$curl_pid" 2>/dev/null || break
    samples+=("$(mb "$(status_kb "$lw_pid" VmRSS)")")
done
wait "$curl_pid" || true
curl_pid=
stream_end=$(date +%s.%N)
elapsed=$(awk -v s="$start" -v e="$stream_end" 'BEGIN { printf "%.1f", e - s }')
stream_cpu=$(awk -v t="$(($(cpu_ticks "$lw_pid") - t0))" -v hz="$clk_tck" 'BEGIN { printf "%.2f", t / hz }')
read -r stream_code stream_size <"$tmp/stream.out" || true
echo "  streamed ${stream_size:-0} bytes (status ${stream_code:-none}) in ${elapsed}s at --limit-rate $stream_rate; server CPU ${stream_cpu}s"
echo "  VmRSS samples during the stream (MB, one a second): ${samples[*]}"
[ "$stream_code" = 200 ] && [ "$stream_size" = "$big_bytes" ] ||
    fault "the $big_bytes-byte row arrived as status ${stream_code:-none}, ${stream_size:-0} bytes"
[ "${#samples[@]}" -gt 0 ] || fault "no RSS sample was taken during the stream"

# Once every byte is with the socket the response is counted in the row. Follow that: how long
# until the count shows, the RSS meanwhile, and how long a small hit sent just then waits.
# Bounded at 30 s: past that the summary says "not within 30 s".
(sleep 0.3; "${client_cpu[@]}" curl -s -x "http://127.0.0.1:$lw_port" --max-time 30 -o /dev/null \
    -w '%{http_code} %{time_total}' "$url2k" >"$tmp/probe.out" 2>&1) &
probe_pid=$!
after=()
counted_after=
for _ in $(seq 60); do
    after+=("$(mb "$(status_kb "$lw_pid" VmRSS)")")
    if [ "$(responses "$urlbig")" -ge 1 ]; then
        counted_after=$(awk -v s="$stream_end" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
        break
    fi
    sleep 0.5
done
wait "$probe_pid" || true
read -r probe_code probe_time <"$tmp/probe.out" || true
after_max=$(printf '%s\n' "${after[@]}" | sort -n | tail -n 1)
hwm_end=$(status_kb "$lw_pid" VmHWM)
echo "  response counted in the row ${counted_after:-not within 30}s after the stream ended; VmRSS meanwhile (MB, every 0.5 s): ${after[*]}"
echo "  a 2 KB hit sent 0.3 s after the stream ended: status ${probe_code:-none} after ${probe_time:-?}s"
echo "  VmHWM after the stream: $(mb "$hwm_end") MB"
[ -n "$counted_after" ] || odd "the streamed response was not counted in the row within 30 s"
[ "$probe_code" = 200 ] || odd "a 2 KB hit sent just after the stream got no answer within 30 s (status ${probe_code:-none})"
alive

# --- summary ----------------------------------------------------------------------------------
echo
echo "================================ Summary ================================"
print_hit_summary
echo
echo "Miss path (letterweb): new URL each request -> 404 page + new row"
echo "('read err': wrk's count of bodies that end at connection close, i.e. every 404 page here)"
printf '%-12s %9s %8s %8s %12s %11s %9s %9s\n' 'rows before' 'req/s' 'p50 ms' 'p99 ms' 'CPU us/req' 'rows added' 'read err' 'other err'
for l in miss/1k miss/100k miss/100k+slow; do
    printf '%-12s %9s %8s %8s %12s %11s %9s %9s\n' "${R[$l.rows]}" "${R[$l.rps]}" "$(ms "${R[$l.p50_us]}")" \
        "$(ms "${R[$l.p99_us]}")" "${R[$l.cpu_us]}" "${R[$l.added]}" "${R[$l.read]}" "$((${R[$l.sockerr]} - ${R[$l.read]}))"
done
echo "CPU us/request, 100k rows / 1k rows: $(ratio "${R[miss/100k.cpu_us]}" "${R[miss/1k.cpu_us]}")   (targets: >= 5,000 req/s, no slowdown from 1k to 100k)"
echo "With one slow client streaming / without: req/s $(ratio "${R[miss/100k+slow.rps]}" "${R[miss/100k.rps]}")   CPU us/req $(ratio "${R[miss/100k+slow.cpu_us]}" "${R[miss/100k.cpu_us]}")   WAL $(mb $((R[slow.wal] / 1024))) MB"
echo
echo "Memory (letterweb)"
echo "  peak RSS (VmHWM) after hit and miss runs: $(mb "$hwm_runs") MB"
echo "  RSS while streaming $big_bytes bytes to a client limited to $stream_rate/s (MB): ${samples[*]}"
echo "  after the last byte: response counted after ${counted_after:-more than 30 }s, RSS up to ${after_max:-?} MB meanwhile;"
echo "    a 2 KB hit sent 0.3 s after the stream ended: status ${probe_code:-none} after ${probe_time:-?}s"
echo "  peak RSS (VmHWM) after the stream: $(mb "$hwm_end") MB   (target <= 30 MB and flat)"
echo "========================================================================="
echo "whole run: ${SECONDS}s"
if [ ${#odds[@]} -gt 0 ]; then
    echo "ODD:"
    printf '  %s\n' "${odds[@]}"
fi

if [ ${#faults[@]} -gt 0 ]; then
    echo "FAULTS:" >&2
    printf '  %s\n' "${faults[@]}" >&2
    exit 1
fi
