#!/usr/bin/env bash
# What a page costs on the mail road, per router type, on real pages: nginx serves the corpus
# on loopback, a headless gateway queues each page and mails its request into the robot's
# Maildir, the robot (--once) fetches the page and writes its reply into a Maildir of its own,
# where the reply is measured as it would go over SMTP (CR LF line ends), then handed to the
# gateway's inbox; the page the gateway then serves must be the page nginx served, byte for byte.
# The reference beside each page is its brotli -q 11 + base64: the page compressed as well as a
# general codec does, in 7-bit mail.
#
#   bench/road-bytes.sh [PAGE...]        every page of the corpus, or the named ones
#   ROAD_TYPES="agora letterweb" bench/road-bytes.sh
#   LETTERWEB_BIN=… ROBOT_BIN=… bench/road-bytes.sh   programs built elsewhere
#   ROAD_MODE=lean bench/road-bytes.sh   letterweb pages shrunk (text, lean; default full: every
#                                        byte, then compared as below)
#   ROAD_MODE="full lean" ROAD_TYPES=letterweb bench/road-bytes.sh
#                                        letterweb in each mode, one column each, and per page
#                                        the ratio of each mode to the first
#   ROAD_RESOURCES=false                 the robot sends pages without their style sheets and
#                                        images (default true, the robot's own default)
#
# A type the gateway does not know is skipped with a line saying so. Exit status 1 only for a
# fault (a page not stored, stored bytes that differ, a program that died).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${LETTERWEB_BUILD:-$root/build}
bin=${LETTERWEB_BIN:-$build/app/letterweb}
robot=${ROBOT_BIN:-$build/robot/letterweb-robot}
corpus=${ROAD_CORPUS:-$(dirname "$root")/shared/corpus/pages}
types=${ROAD_TYPES:-agora getweb w3mail letterweb}
batch=${ROAD_BATCH:-10}
read -r -a modes <<<"${ROAD_MODE:-full}"
send_resources=${ROAD_RESOURCES:-true}

tmp=$(mktemp -d /tmp/letterweb-road.XXXXXX)
source "$here/lib.sh"
require_tools curl nginx brotli base64 awk sort
for program in "$bin" "$robot"; do
    [ -x "$program" ] || { echo "no program at $program: build it first" >&2; exit 2; }
done
[ -d "$corpus" ] || { echo "no corpus at $corpus" >&2; exit 2; }

lw_pid=
nginx_pid=
cleanup() {
    stop_pid "$lw_pid"
    stop_pid "$nginx_pid"
    wait 2>/dev/null || true
    if [ -n "${ROAD_KEEP:-}" ]; then echo "kept: $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ $# -gt 0 ]; then
    pages=("$@")
else
    mapfile -t pages < <(cd "$corpus" && for d in */; do [ -f "$d/source.html" ] && echo "${d%/}"; done)
fi

# --- nginx serves the corpus as the sites served it (bytes unchanged, no compression)
web_port=$(free_port)
mkdir -p "$tmp/nginx"
static_nginx_conf "$tmp/nginx" "$corpus" "$web_port" "text/html html;" "charset utf-8;"
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
wait_port "$web_port" "$nginx_pid" || die "nginx did not start"

# --- the gateway, headless on sandboxed settings, Maildirs for its inbox and outbox
export XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/run HOME=$tmp/home
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
maildir() { mkdir -p "$1/cur" "$1/new" "$1/tmp"; }
gateway_in=$tmp/mail/gateway-in   # replies the gateway reads
robot_in=$tmp/mail/robot-in       # requests the gateway mails, the robot reads
robot_out=$tmp/mail/robot-out     # replies the robot writes, measured here
for d in "$gateway_in" "$robot_in" "$robot_out"; do maildir "$d"; done
user=user@ship.test
# One robot address per type: the gateway gives a reply to the first router that knows its sender.
robot_address() { echo "robot-$1@road.test"; }

lw() { "$bin" "$@" >>"$tmp/setup.log" 2>&1 || { cat "$tmp/setup.log" >&2; die "letterweb $* failed"; }; }
lw --create-default-cache
port=$(free_port)
lw --set Server/Port "$port"
lw --set Gateway/UserAddress "$user"
lw --set Mail/Inbox "maildir://$gateway_in"
lw --set Mail/Sender "maildir://$robot_in"
known_types=()
for type in $types; do
    if "$bin" --add-router "R$type" "$type" "$(robot_address "$type")" "$(robot_address "$type")" \
        >>"$tmp/setup.log" 2>&1; then
        known_types+=("$type")
    else
        echo "skipped: this gateway has no router type $type"
    fi
done
[ ${#known_types[@]} -gt 0 ] || die "no router type to measure"
if printf '%s\n' "${known_types[@]}" | grep -qx letterweb; then
    key=$("$bin" --router-key Rletterweb) || die "no key for the letterweb router"
    printf '%s %s\n' "$user" "$key" >"$tmp/robot-keys"
    chmod 600 "$tmp/robot-keys"
fi

# What is measured: a column per router type, and for letterweb one per mode asked.
columns=()
for type in "${known_types[@]}"; do
    if [ "$type" = letterweb ]; then
        for m in "${modes[@]}"; do columns+=("letterweb:$m"); done
    else
        columns+=("$type")
    fi
done
type_of() { echo "${1%%:*}"; }
mode_of() { if [[ $1 == *:* ]]; then echo "${1#*:}"; else echo full; fi; }

for column in "${columns[@]}"; do
    type=$(type_of "$column")
    cat >"$tmp/robot-$column.conf" <<EOF
[Mail]
Inbox=maildir://$robot_in
Sender=maildir://$robot_out
[Robot]
Address=$(robot_address "$type")
AllowSenders=$user
OpenHosts=127.0.0.1
RequestsPerHour=100000
MaxKBPerDay=0
SendResources=$send_resources
KeysFile=$tmp/robot-keys
DefaultMode=$(mode_of "$column")
EOF
done

"$bin" --headless >"$tmp/letterweb.log" 2>&1 &
lw_pid=$!
wait_port "$port" "$lw_pid" || die "letterweb did not start listening on port $port"

# The corpus names style sheets and images on other sites, out of reach here; a resolver that
# times out would make each cost seconds of waiting. As root, the robot runs with a resolver on
# loopback where none answers, so such a name fails at once.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    echo "nameserver 127.0.0.1" >"$tmp/resolv.conf"
    run_robot() { unshare -m sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$tmp/resolv.conf" "$robot" "$@"; }
else
    run_robot() { "$robot" "$@"; }
fi

count_mails() { find "$1/new" "$1/cur" -type f | wc -l; }
# Bytes of a mail as SMTP carries it: every line ended by CR LF.
smtp_bytes() { awk '{ n += length($0) + 2 } END { print n + 0 }' "$1"; }
wait_until() { # SECONDS COMMAND...: true once COMMAND succeeds
    local limit=$1; shift
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}
mails_at_least() { [ "$(count_mails "$1")" -ge "$2" ]; }
url_of() { echo "http://127.0.0.1:$web_port/$1/source.html"; }
proxy_get() { curl -s -o "$2" -w '%{http_code}' --max-time 30 -x "http://127.0.0.1:$port" "$1"; }

# One road trip for the URLs given: queued, requests mailed, the robot's replies measured and
# delivered, and each page compared with nginx's. Prints "requests replies bytes".
road_trip() { # COLUMN URL...
    local column=$1; shift
    local type mode
    type=$(type_of "$column")
    mode=$(mode_of "$column")
    local name url status expected=$# before mails replies=0 bytes=0 f
    before=$(count_mails "$robot_in")
    for url in "$@"; do
        status=$(proxy_get "$url" /dev/null) || true
        [ "$status" = 404 ] || [ "$status" = 200 ] || fault "queueing $url answered $status"
    done
    # Requests go out as soon as they are queued; a batching router may wait for more.
    sleep 1
    wait_until 30 mails_at_least "$robot_in" $((before + 1)) || fault "no request mail for $*"
    mails=$(( $(count_mails "$robot_in") - before ))
    run_robot --once --config "$tmp/robot-$column.conf" >>"$tmp/robot.log" 2>&1 || fault "robot pass failed (see robot.log)"
    for f in "$robot_out"/new/*; do
        [ -f "$f" ] || continue
        bytes=$((bytes + $(smtp_bytes "$f")))
        replies=$((replies + 1))
        mv "$f" "$gateway_in/new/"
    done
    kill -USR1 "$lw_pid"
    for url in "$@"; do
        name=${url#http://127.0.0.1:$web_port/}
        name=${name%%/source.html*}
        if ! wait_until 30 bash -c "[ \"\$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -x http://127.0.0.1:$port '$url')\" = 200 ]"; then
            fault "$name: not stored after its reply"
            continue
        fi
        # Agora's reply format carries the page as mail text, so its line ends arrive as CR LF.
        [ "$type" = agora ] && continue
        # A shrunk page is another page by design.
        [ "$type" = letterweb ] && [ "$mode" != full ] && continue
        proxy_get "$url" "$tmp/got" >/dev/null
        cmp -s "$tmp/got" "$corpus/$name/source.html" || fault "$type $name: the stored page differs from the served one"
    done
    echo "$mails $replies $bytes"
}

declare -A cost
# Each column gets the pages under its own URL (a query names it), so no page is a cache hit.
for column in "${columns[@]}"; do
    lw --activate-router "R$(type_of "$column")"
    lw --set Gateway/PageMode "$(mode_of "$column")" # the letterweb requests ask for this mode
    kill -HUP "$lw_pid" # reads its settings again
    sleep 1
    for name in "${pages[@]}"; do
        read -r _ _ bytes < <(road_trip "$column" "$(url_of "$name")?${column/:/-}")
        cost[$column/$name]=$bytes
    done
done

printf '%-28s %9s %9s' page raw "br+b64"
for column in "${columns[@]}"; do printf ' %13s' "$column"; done
lw_columns=()
for column in "${columns[@]}"; do [[ $column == letterweb:* ]] && lw_columns+=("$column"); done
for column in "${lw_columns[@]:1}"; do printf ' %9s' "${column#letterweb:}/${lw_columns[0]#letterweb:}"; done
printf '\n'
ratios=$tmp/ratios
: >"$ratios"
for name in "${pages[@]}"; do
    raw=$(stat -c %s "$corpus/$name/source.html")
    ref=$(brotli -q 11 -c "$corpus/$name/source.html" | base64 -w 76 | awk '{ n += length($0) + 2 } END { print n }')
    printf '%-28s %9d %9d' "$name" "$raw" "$ref"
    for column in "${columns[@]}"; do
        printf ' %13d' "${cost[$column/$name]}"
        awk -v t="$column" -v c="${cost[$column/$name]}" -v r="$ref" -v raw="$raw" \
            'BEGIN { printf "%s %.4f %.4f\n", t, c / r, c / raw }' >>"$ratios"
    done
    for column in "${lw_columns[@]:1}"; do
        awk -v c="${cost[$column/$name]}" -v f="${cost[${lw_columns[0]}/$name]}" 'BEGIN { printf " %9.3f", c / f }'
        awk -v t="$column" -v c="${cost[$column/$name]}" -v f="${cost[${lw_columns[0]}/$name]}" \
            'BEGIN { printf "%s/ %.4f\n", t, c / f }' >>"$ratios"
    done
    printf '\n'
done
echo
echo "median reply / (brotli -q 11 + base64), and reply / page:"
for column in "${columns[@]}"; do
    awk -v t="$column" '$1 == t { print $2, $3 }' "$ratios" | sort -n | awk -v t="$column" \
        '{ a[NR] = $1; b[NR] = $2 } END { m = int((NR + 1) / 2); printf "  %-14s %6.2fx   %6.2fx of the page\n", t, a[m], b[m] }'
done
median_of() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
if [ ${#lw_columns[@]} -gt 1 ]; then
    echo
    echo "letterweb modes, median reply per page, and the median of each page's ratio to ${lw_columns[0]#letterweb:}:"
    for column in "${lw_columns[@]}"; do
        bytes=$(for name in "${pages[@]}"; do echo "${cost[$column/$name]}"; done | median_of)
        printf '  %-6s %10.1f KB' "${column#letterweb:}" "$(awk -v b="$bytes" 'BEGIN { print b / 1024 }')"
        if [ "$column" != "${lw_columns[0]}" ]; then
            printf '   %.3fx' "$(awk -v t="$column/" '$1 == t { print $2 }' "$ratios" | median_of)"
        fi
        printf '\n'
    done
fi

# Several pages asked together: how many request and reply mails carry them.
if printf '%s\n' "${known_types[@]}" | grep -qx letterweb && [ ${#pages[@]} -ge "$batch" ]; then
    lw --activate-router Rletterweb
    lw --set Gateway/PageMode "${modes[0]}"
    kill -HUP "$lw_pid"
    sleep 1
    urls=()
    for name in "${pages[@]:0:$batch}"; do urls+=("$(url_of "$name")?batch"); done
    read -r requests replies bytes < <(road_trip "${lw_columns[0]}" "${urls[@]}")
    echo
    echo "letterweb, $batch pages asked together: $requests request mail(s), $replies reply mail(s), $bytes bytes"
fi

if [ ${#faults[@]} -gt 0 ]; then
    echo
    echo "FAULTS:"
    printf '  %s\n' "${faults[@]}"
    exit 1
fi
