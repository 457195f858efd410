#!/usr/bin/env bash
# https:// cache hits: Letterweb (CONNECT, TLS ended with a certificate of its local authority, the
# page from the cache) against nginx serving the same bytes over TLS with the same key type (ECDSA
# P-256). One client for both (bench/HttpsLoad.cpp): a new connection and a full handshake per
# request. Prints CPU time per request of each server and the ratio; it never judges a time, and
# exits non-zero only when something is wrong rather than slow (wrong status or bytes, a server
# that died).
#
#   bench/https.sh                       builds build-bench-https (Release) and runs
#   LETTERWEB_BUILD=/path/build bench/https.sh   uses letterweb and the load client built there
#
# Knobs (environment): BENCH_DURATION (s per run, default 6), BENCH_THREADS (client connections
# at a time, default 16).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
duration=${BENCH_DURATION:-6}
threads=${BENCH_THREADS:-16}

# shellcheck source=bench/lib.sh
source "$here/lib.sh"
require_tools nginx curl sqlite3 openssl taskset

tmp=$(mktemp -d /tmp/letterweb-https-bench.XXXXXX)
lw_pid=
nginx_pid=
cleanup() {
    stop_pid "$lw_pid"
    stop_pid "$nginx_pid"
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- build ------------------------------------------------------------------------------------
build=${LETTERWEB_BUILD:-}
if [ -z "$build" ]; then
    build=$root/build-bench-https
    echo "building letterweb and the load client (Release) in $build ..."
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLETTERWEB_TESTS=OFF -DLETTERWEB_BENCH=ON \
        >"$tmp/build.log" 2>&1 || { tail -n 30 "$tmp/build.log"; exit 1; }
fi
cmake --build "$build" --target letterweb letterweb_bench_https_load >>"$tmp/build.log" 2>&1 ||
    { tail -n 30 "$tmp/build.log"; exit 1; }
letterweb=$build/app/letterweb
load=$build/bench/letterweb_bench_https_load

# --- helpers ----------------------------------------------------------------------------------
alive() { kill -0 "$lw_pid" 2>/dev/null || die "letterweb died"; kill -0 "$nginx_pid" 2>/dev/null || die "nginx died"; }
declare -A R

# measure LABEL PID MODE PORT PAGE BYTES
measure() {
    local label=$1 pid=$2 mode=$3 port=$4 page=$5 bytes=$6 out line kv t0 t1
    t0=$(cpu_ticks "$pid")
    out=$("${client_cpu[@]}" "$load" "$mode" "$port" bench.test "/$page" "$bytes" "$threads" "$duration" 2>&1) ||
        { echo "$out"; die "load client failed ($label)"; }
    t1=$(cpu_ticks "$pid")
    line=$(grep '^HTTPSRESULT' <<<"$out") || { echo "$out"; die "no result ($label)"; }
    for kv in ${line#HTTPSRESULT }; do R[$label.${kv%%=*}]=${kv#*=}; done
    R[$label.rps]=$(awk -v n="${R[$label.requests]}" -v d="${R[$label.duration_us]}" 'BEGIN { printf "%.0f", n / (d / 1e6) }')
    R[$label.cpu_us]=$(awk -v t="$((t1 - t0))" -v hz="$clk_tck" -v n="${R[$label.requests]}" \
        'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a" }')
    printf '  %-16s %7s req/s  p50 %6.2f ms  p99 %6.2f ms  CPU %7s us/req  errors %s\n' "$label" "${R[$label.rps]}" \
        "$(awk -v u="${R[$label.p50_us]}" 'BEGIN{print u/1000}')" "$(awk -v u="${R[$label.p99_us]}" 'BEGIN{print u/1000}')" \
        "${R[$label.cpu_us]}" "${R[$label.errors]}"
    grep -q '^first error' <<<"$out" && echo "    $(grep '^first error' <<<"$out")"
    [ "${R[$label.errors]}" -eq 0 ] || fault "$label: ${R[$label.errors]} requests failed"
    [ "${R[$label.requests]}" -gt 0 ] || fault "$label: no request completed"
    return 0
}

# --- pages, cache, authority, servers ---------------------------------------------------------
www=$tmp/www
mkdir -p "$www" "$tmp/nginx" "$tmp/config/MURO/Letterweb Proxy" "$tmp/data"
make_page() {
    local head='<!DOCTYPE html><html><head><title>bench</title></head><body><p>' tail=$'</p></body></html>\n'
    local fill=$(($2 - ${#head} - ${#tail}))
    { printf '%s' "$head"; head -c "$fill" /dev/zero | tr '\0' 'x'; printf '%s' "$tail"; } >"$1"
}
make_page "$www/p2k.html" 2048
make_page "$www/p50k.html" 51200
db=$tmp/cache.db
"$letterweb" --create-cache "$db" || die "letterweb --create-cache failed"
sqlite3 "$db" >/dev/null <<SQL || die "cannot fill the cache"
INSERT INTO Cache(Request, URL, ServiceStart, ServiceEnd, Responses, Status, Content) VALUES
  (datetime('now','localtime'), 'https://bench.test/p2k.html',  datetime('now','localtime'), datetime('now','localtime'), 0, 1, readfile('$www/p2k.html')),
  (datetime('now','localtime'), 'https://bench.test/p50k.html', datetime('now','localtime'), datetime('now','localtime'), 0, 1, readfile('$www/p50k.html'));
SQL
export XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data
"$letterweb" --export-ca "$tmp/ca.pem" 2>/dev/null || die "letterweb --export-ca failed"
# nginx's certificate: the same key type as Letterweb's host certificates.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.test \
    -addext subjectAltName=DNS:bench.test -keyout "$tmp/nginx/key.pem" -out "$tmp/nginx/cert.pem" 2>/dev/null ||
    die "openssl could not make nginx's certificate"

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
    access_log off;
    sendfile on;
    client_body_temp_path $tmp/nginx/client_body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port ssl backlog=4096;
        ssl_certificate $tmp/nginx/cert.pem;
        ssl_certificate_key $tmp/nginx/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache off;
        ssl_session_tickets off;
        root $www;
    }
}
EOF
"${server_cpu[@]}" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
nginx_pid=$!
wait_port "$nginx_port" "$nginx_pid" || die "nginx did not come up"

lw_port=$(free_port)
printf '[Server]\nPort=%s\nCache=%s\n' "$lw_port" "$db" >"$tmp/config/MURO/Letterweb Proxy/Gateway.conf"
"${server_cpu[@]}" "$letterweb" --headless >"$tmp/letterweb.log" 2>&1 &
lw_pid=$!
wait_port "$lw_port" "$lw_pid" || die "letterweb did not come up on port $lw_port"
grep -q 'https:        on' "$tmp/letterweb.log" || die "letterweb does not answer CONNECT"

echo "letterweb: $letterweb (pid $lw_pid, port $lw_port), host certificates ECDSA P-256 from its authority"
echo "nginx:     $(nginx -v 2>&1 | sed 's/.*: //') (pid $nginx_pid, port $nginx_port), 1 process, ECDSA P-256, no session cache or tickets"
echo "load:      $threads connections at a time, ${duration}s per run, new connection and full handshake per request; $pinning"

# Both servers hand out the same bytes, and curl trusts Letterweb's through the exported authority.
for page in p2k p50k; do
    curl -s --cacert "$tmp/ca.pem" -x "http://127.0.0.1:$lw_port" -o "$tmp/lw-$page" "https://bench.test/$page.html" ||
        die "curl through letterweb failed for $page"
    curl -s --cacert "$tmp/nginx/cert.pem" --resolve "bench.test:$nginx_port:127.0.0.1" -o "$tmp/nginx-$page" \
        "https://bench.test:$nginx_port/$page.html" || die "curl to nginx failed for $page"
    cmp -s "$tmp/lw-$page" "$www/$page.html" || die "letterweb served other bytes for $page"
    cmp -s "$tmp/nginx-$page" "$www/$page.html" || die "nginx served other bytes for $page"
done

echo
echo "https:// cache hits"
for page in 2k 50k; do
    bytes=$(stat -c %s "$www/p$page.html")
    measure "nginx/$page" "$nginx_pid" direct "$nginx_port" "p$page.html" "$bytes"
    measure "letterweb/$page" "$lw_pid" proxy "$lw_port" "p$page.html" "$bytes"
    alive
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
echo "================================ Summary ================================"
echo "https:// hits, new connection + full TLS handshake per request, $threads at a time, ${duration}s per run"
printf '%-6s %-10s %9s %12s\n' page server 'req/s' 'CPU us/req'
for page in 2k 50k; do
    for who in nginx letterweb; do
        printf '%-6s %-10s %9s %12s\n' "$page" "$who" "${R[$who/$page.rps]}" "${R[$who/$page.cpu_us]}"
    done
done
echo "CPU us/request, letterweb / nginx:  2 KB $(ratio "${R[letterweb/2k.cpu_us]}" "${R[nginx/2k.cpu_us]}")   50 KB $(ratio "${R[letterweb/50k.cpu_us]}" "${R[nginx/50k.cpu_us]}")   (target <= 1.2)"
echo "(letterweb's figure includes answering the CONNECT request of each connection)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine inflates both figures)"
echo "========================================================================="
if [ ${#faults[@]} -gt 0 ]; then
    echo "FAULTS:" >&2
    printf '  %s\n' "${faults[@]}" >&2
    exit 1
fi
