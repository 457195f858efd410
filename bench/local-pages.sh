#!/usr/bin/env bash
# How long the browse and new-pages pages take over a large cache, from outside: a real cache
# file filled with N rows through SQL, the real letterweb started headless on sandboxed settings,
# and curl timing each page through the proxy. Prints the figures (time, bytes, the resident
# memory afterwards, the rows the file holds and the last row ID given, before and after); it judges nothing and fails
# only when letterweb does not start or does not answer.
#
#   bench/local-pages.sh                        uses build/app/letterweb, 10,000 and 100,000 rows
#   LETTERWEB_BIN=/path/letterweb bench/local-pages.sh
#
# Knobs (environment): BENCH_ROWS (space-separated row counts, default "10000 100000"),
# BENCH_RUNS (requests per page, default 3), BENCH_PAGE_BYTES (content bytes per row, default 2000),
# BENCH_KEEP=1 keeps the scratch folder (the gateway's log).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
bin=${LETTERWEB_BIN:-${LETTERWEB_BUILD:-$root/build}/app/letterweb}
row_counts=${BENCH_ROWS:-"10000 100000"}
runs=${BENCH_RUNS:-3}
page_bytes=${BENCH_PAGE_BYTES:-2000}

tmp=$(mktemp -d /tmp/letterweb-local-pages.XXXXXX)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
require_tools curl awk sqlite3
[ -x "$bin" ] || { echo "no program at $bin: build it first (cmake --build build --target letterweb)" >&2; exit 2; }

lw_pid=
cleanup() {
    stop_pid "$lw_pid"
    wait 2>/dev/null || true
    [ -n "${BENCH_KEEP:-}" ] && echo "kept: $tmp" || rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A private settings store, data folder and runtime folder; no display and no mail of any kind.
export XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/run HOME=$tmp/home
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

"$bin" --create-default-cache >"$tmp/setup.log" 2>&1 || { cat "$tmp/setup.log" >&2; exit 1; }
port=$(free_port)
"$bin" --set Server/Port "$port" >>"$tmp/setup.log" 2>&1 || { cat "$tmp/setup.log" >&2; exit 1; }
cache=$(find "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$HOME" -name '*.db' -print -quit)
[ -n "$cache" ] || die "no cache file was created"

# Rows as the gateway leaves them: most pages arrived and never looked at (what new.lwx lists),
# some served, some still pending or mailed; each stored page has a title near its top.
fill() { # ROWS
    sqlite3 "$cache" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
BEGIN;
DELETE FROM CacheEntry;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
INSERT INTO CacheEntry (ID, Request, URL, ServiceStart, ServiceEnd, Responses, LastResponse, Status,
                        ContentProvider, ContentType)
SELECT i, datetime('2026-01-01', '+' || (i / 100) || ' minutes'),
       'http://site' || (i % 997) || '.example/page/' || i || '.html',
       datetime('2026-01-01', '+' || (i / 100) || ' minutes', '+1 minutes'),
       CASE WHEN i % 10 IN (1, 2) THEN NULL ELSE datetime('2026-01-01', '+' || i || ' seconds') END,
       CASE WHEN i % 10 = 3 THEN i % 7 + 1 ELSE 0 END,
       CASE WHEN i % 10 = 3 THEN '2026-03-01 12:00:00' END,
       CASE i % 10 WHEN 1 THEN 2 WHEN 2 THEN 3 ELSE 1 END,
       'Agora', NULL
FROM n;
INSERT INTO CacheContent (ID, Content)
SELECT ID, CAST('<html><head><title>Page ' || ID || '</title></head><body>' ||
                substr(hex(zeroblob($page_bytes)), 1, $page_bytes - 60) || '</body></html>' AS BLOB)
FROM CacheEntry WHERE Status = 1;
COMMIT;
SQL
    # Most pages arrived through a router that counts their mail bytes (a file made before the
    # column existed has none to fill).
    if [ "$(sqlite3 "$cache" "SELECT count(*) FROM pragma_table_info('CacheEntry') WHERE name = 'MailBytes'")" = 1 ]; then
        sqlite3 "$cache" "UPDATE CacheEntry SET MailBytes = 2000 + ID % 30000 WHERE Status = 1 AND ID % 4 <> 0"
    fi
}

# A page view that wrote a row (and deleted it again) leaves the last ID given higher.
rows_in_file() {
    sqlite3 "$cache" "SELECT count(*) || ' rows, last ID given ' ||
        ifnull((SELECT seq FROM sqlite_sequence WHERE name = 'CacheEntry'), 0) FROM CacheEntry"
}

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

time_page() { # LABEL URL
    local label=$1 url=$2 figures=() out
    for _ in $(seq "$runs"); do
        out=$(curl -s -o "$tmp/page.html" -w '%{http_code} %{time_total} %{size_download}' --max-time 120 \
            -x "http://127.0.0.1:$port" "$url") || die "no answer for $url"
        figures+=("$out")
    done
    printf '  %-44s' "$label"
    for f in "${figures[@]}"; do
        read -r code secs bytes <<<"$f"
        [ "$code" = 200 ] || printf '[HTTP %s] ' "$code"
        printf '%6.3f s ' "$secs"
    done
    printf ' %9s bytes  RSS %s MB\n' "$bytes" "$(rss_mb "$lw_pid")"
}

new_url='http://localserver/new.lwx?id=1&url=&cont=&sts=1&rqn=&rqx=&rcn=&rcx=&srn=&srx=&ttn=0&ttx=0&ord=4&asc=1&B1=Submit'
echo "local pages through letterweb --headless ($bin), $runs requests each, content $page_bytes bytes a row"
for n in $row_counts; do
    stop_pid "$lw_pid"
    fill "$n"
    "$bin" --headless >"$tmp/letterweb.log" 2>&1 &
    lw_pid=$!
    wait_port "$port" "$lw_pid" || die "letterweb did not start listening on port $port"
    echo "$n rows (file before: $(rows_in_file)); RSS at start $(rss_mb "$lw_pid") MB"
    time_page "browse.lwx (all rows, by URL)" "http://localserver/browse.lwx?id=1"
    time_page "new.lwx (the navigation bar's link)" "$new_url"
    time_page "browse.lwx (url=*site5*, received desc)" "http://localserver/browse.lwx?id=2&url=*site5*&ord=4&asc=2"
    time_page "about.lwx" "http://localserver/about.lwx"
    echo "  file after: $(rows_in_file)"
done
