#!/usr/bin/env bash
# Firefox ESR (Debian's firefox-esr) as a second real browser, set up by the README's own Firefox
# blocks run as they stand: a fresh profile with the proxy in its user.js, the exported authority
# in its certificate store (certutil), the lines that keep Firefox's background requests off a
# mail link. Then headless Firefox takes screenshots through a fresh Letterweb of an https:// page
# stored in the cache, the waiting page of one that is not, and the local browse page; each must
# show what the proxy served (its colours), and nothing but the asked-for page may be queued.
#
# Usage: run-firefox-test.sh LETTERWEB WORK_DIR   (screenshots in WORK_DIR/artifacts)
# Exit 77 (skipped) when firefox-esr, certutil or node is not installed. A failed run keeps its
# folder (settings, cache, profile) and prints Letterweb's output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
readme=$here/../../README.md
letterweb_program=$(realpath "$1")
work=$2

say() { printf 'firefox: %s\n' "$*"; }

for tool in firefox-esr certutil node sqlite3; do
    if ! command -v "$tool" >/dev/null; then
        say "skipped: $tool is not installed"
        exit 77
    fi
done

artifacts=$work/artifacts
mkdir -p "$artifacts"
home=$(mktemp -d "${TMPDIR:-/tmp}/letterweb-firefox-XXXXXX")
log=$work/letterweb.log
: >"$log"
# Everything of Letterweb's and Firefox's below the fresh home; no display, no desktop session.
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home/runtime QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -m 700 "$XDG_RUNTIME_DIR"

# The README's blocks say `letterweb`: the program under test.
letterweb() { "$letterweb_program" "$@"; }
export -f letterweb
export letterweb_program

server_pid=
failures=0
finish() {
    local status=$?
    trap - EXIT
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid"
        wait "$server_pid" || true
    fi
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        echo "---- Letterweb's output"
        cat "$log"
        say "kept $home"
    else
        rm -rf "$home"
    fi
    exit $status
}
trap finish EXIT

check() {
    local what=$1
    shift
    if "$@"; then
        say "ok: $what"
    else
        say "FAILED: $what"
        failures=$((failures + 1))
    fi
}

free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 40000))
        [ -z "$(ss -Htan "( sport = :$port )" 2>/dev/null)" ] && echo "$port" && return
    done
}

# ---- Letterweb with a cache holding one https:// page --------------------------------------

port=$(free_port)
cache=$home/Cache.db
letterweb --create-cache "$cache" >>"$log" 2>&1
letterweb --set Server/Cache "$cache" >>"$log" 2>&1
letterweb --set Server/Port "$port" >>"$log" 2>&1
stored=https://secure.example/report
waiting=https://secure.example/not-yet
browse=http://localserver/browse.lwx
# A page of one colour, so that its screenshot tells the page apart from any other.
page_colour=2a7ae2
sqlite3 "$cache" "INSERT INTO Cache (Request, URL, Status, ServiceStart, ServiceEnd, Responses, ContentProvider, Content)
    VALUES ('2026-03-01 10:00:00', '$stored', 1, '2026-03-01 10:00:00', '2026-03-02 09:00:00', 0, 'Agora',
            CAST('<html><head><title>Secure report</title></head><body style=\"background:#$page_colour\"><h1>Quarterly report</h1></body></html>' AS BLOB))"

# ---- the README's steps, in the folder that gets ca.pem --------------------------------------

readme_block() { bash "$here/../e2e/readme-block.sh" "$readme" "$1"; }
# The README's port is the default one; this Letterweb listens on a free port.
steps=$(readme_block export-ca && readme_block firefox-profile && readme_block firefox-quiet)
steps=${steps//8080/$port}
(cd "$home" && bash -euo pipefail -c "$steps") >>"$log" 2>&1 || {
    say "the README's Firefox steps failed"
    exit 1
}

"$letterweb_program" --headless </dev/null >>"$log" 2>&1 &
server_pid=$!
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
for _ in $(seq 300); do
    listening && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
listening || {
    say "letterweb does not listen on $port"
    exit 1
}

# ---- screenshots ---------------------------------------------------------------------------

# Firefox does not end while a page is still loading (a certificate it refuses, a proxy that
# never answers): the timeout is that case's failure, not a measure.
screenshot() {
    local name=$1 url=$2
    rm -f "$artifacts/$name.png"
    timeout -k 10 60 firefox-esr --headless -P letterweb --screenshot "$artifacts/$name.png" "$url" \
        </dev/null >>"$work/firefox.log" 2>&1 || true
    [ -s "$artifacts/$name.png" ] && return 0
    say "no screenshot of $url (Firefox's output: $work/firefox.log)"
    return 1
}

# shows NAME MIN_DISTINCT COLOUR MIN_PERCENT: the screenshot has at least MIN_DISTINCT colours
# (not blank) and COLOUR covers at least MIN_PERCENT of it.
shows() {
    local name=$1 min_distinct=$2 colour=$3 min_share=$4 width height distinct share
    [ -s "$artifacts/$name.png" ] || return 1
    read -r width height distinct share < <(node "$here/png-colours.js" "$artifacts/$name.png" "$colour")
    say "$name.png: ${width}x$height, $distinct colours, #$colour on $share %"
    [ "$distinct" -ge "$min_distinct" ] && [ "$share" -ge "$min_share" ]
}

row() { sqlite3 "$cache" "SELECT $2 FROM Cache WHERE URL = '$1'"; }

served_from_cache() { [ "$(row "$stored" Responses)" = 1 ]; }
queued() { [[ "$(row "$waiting" Status)" =~ ^[23]$ ]]; }
only_asked_for_pages() {
    local others
    others=$(sqlite3 "$cache" "SELECT URL FROM Cache WHERE URL NOT IN ('$stored', '$waiting')")
    [ -z "$others" ] && return 0
    say "queued besides the pages asked for: $(tr '\n' ' ' <<<"$others")"
    return 1
}

# The stored page over TLS from the local authority: its own colour, nearly everywhere.
check "screenshot of $stored" screenshot firefox-https "$stored"
check "it shows the stored page" shows firefox-https 2 "$page_colour" 80
check "the proxy served it from the cache" served_from_cache
# A page not in the cache: the waiting page (the yellow bar of the local pages), and queued.
check "screenshot of $waiting" screenshot firefox-waiting "$waiting"
check "it shows the waiting page" shows firefox-waiting 20 ffff00 1
check "the page is queued" queued
# The local browse page: its yellow bars and many colours of text.
check "screenshot of $browse" screenshot firefox-browse "$browse"
check "it shows the browse page" shows firefox-browse 100 ffff00 3
check "nothing of Firefox's own was queued" only_asked_for_pages

kill -TERM "$server_pid"
code=0
wait "$server_pid" || code=$?
server_pid=
check "letterweb closes cleanly" [ $code -eq 0 ]

say "screenshots in $artifacts"
[ $failures -eq 0 ]
