#!/usr/bin/env bash
# The whole road with real parts, once for each router type:
#   curl (the browser) -> letterweb --headless (the proxy) -> request mail over SMTP (Exim) to the
#   robot's account -> letterweb-robot --once reads it (IMAP, Dovecot) and fetches the page from
#   nginx on loopback (the web) -> reply over SMTP to the gateway's account -> the gateway's
#   retrieval pass (IMAP, or POP3) stores it -> curl through the proxy gets nginx's very bytes.
# Plus: a sender not on the robot's allow-list gets nothing, and addresses the robot must refuse
# get its error page instead of content. On the letterweb road (a key shared by the two ends):
# one request mail carries every page, and a replayed or altered reply is moved aside unbelieved.
#
# Usage: run-e2e-test.sh LETTERWEB LETTERWEB_ROBOT WORK_DIR [mail-tools|lean-modes]
# With mail-tools, both ends go through the mail tools people use instead of their own mail code
# (mail-tools.sh beside this script): the agora and getweb roads only. With lean-modes, the
# letterweb road alone, its pages asked in lean and text mode (lean-modes.sh beside this script).
# Exit 77 (skipped) when not root (Exim trusts its -C configuration only for root) or without
# nginx (or, with mail-tools, without those tools). Cases named in known-failing.txt (beside this
# script) are reported but do not fail the run; LW_E2E_STRICT=1 makes them count, and makes a
# listed case that passes fail the run too.
# A failed run keeps its folder WORK_DIR/run-* (logs, settings, cache, fetched files); so does
# every run with LW_E2E_KEEP=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mail_servers=$(cd "$here/../../scripts" && pwd)/mail-servers.sh
letterweb=$1
robot=$2
workroot=$3
mode=${4:-servers}

say() { printf 'e2e: %s\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
    say "skipped: needs root (Exim trusts its -C configuration only for root)"
    exit 77
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$nginx" ]; then
    say "skipped: nginx is not installed"
    exit 77
fi

# ---- what differs between the modes: overridden by mail-tools.sh ---------------------------

# The roads run: router type and the gateway's inbox.
roads() {
    echo "agora imap://127.0.0.1:$LW_IMAP_PORT"
    echo "getweb pop3://127.0.0.1:$LW_POP3_PORT"
    echo "w3mail imap://127.0.0.1:$LW_IMAP_PORT"
    echo "letterweb imap://127.0.0.1:$LW_IMAP_PORT"
}

# The gateway reads and sends through the servers itself. No secret store runs here: the
# password is the plain value the gateway still reads.
gateway_settings() {
    cat >"$work/gateway/config/MURO/Letterweb Proxy/Gateway.conf" <<EOF
[Server]
Port=$gateway_port
Cache=$cache
[Gateway]
UserName=$LW_MAIL_USER
UserPassword=$LW_MAIL_PASSWORD
UserAddress=$LW_MAIL_ADDRESS
# Every page as served, so that the road can be checked byte for byte (the lean and text modes
# change pages on purpose; their own tests show how).
PageMode=full
[Mail]
Inbox=imap://127.0.0.1:$LW_IMAP_PORT
Sender=smtps://127.0.0.1:$LW_SMTPS_PORT
CAFile=$LW_MAIL_CERT
Timeout=30
EOF
}

# The robot's [Mail] settings and its account; all its settings files read the same account.
robot_env=()
robot_mail_settings() {
    cat <<EOF
[Mail]
Inbox=imap://127.0.0.1:$LW_IMAP_PORT
Sender=smtp://127.0.0.1:$LW_SUBMISSION_PORT
CAFile=$LW_MAIL_CERT
Timeout=30
EOF
}
robot_account_settings() {
    printf 'UserName=%s\nPasswordFile=%s\n' "$LW_MAIL_USER2" "$work/robot-password"
}

# Steps around the robot's run and the gateway's retrieval pass, for the mail tools to move mail.
before_robot() { :; }
after_robot() { :; }
before_retrieval() { :; }
after_retrieval() { :; }
finish_mode() { :; }
# Runs after the roads, on the same gateway, robot and servers.
extra_roads() { :; }

case "$mode" in
servers) ;;
mail-tools) source "$here/mail-tools.sh" ;;
lean-modes) source "$here/lean-modes.sh" ;;
*)
    say "unknown mode $mode"
    exit 2
    ;;
esac

mkdir -p "$workroot"
work=$(mktemp -d "$workroot/run-XXXXXX")
logs=$work/logs
mkdir -p "$logs"

# ---- clean-up on every way out ------------------------------------------------------------

gateway_pid=
nginx_pid=
mail_dir=
failures=0

show_logs() {
    local file
    for file in "$logs"/*.log "$mail_dir/exim/log/mainlog" "$mail_dir/exim/log/paniclog" \
        "$mail_dir/dovecot/dovecot.log"; do
        [ -s "$file" ] || continue
        echo "---- $file (last 60 lines)"
        tail -n 60 "$file"
    done
}

stop_process() {
    local pid=$1
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

finish() {
    local status=$?
    trap - EXIT INT TERM
    [ $status -ne 0 ] && [ $status -ne 77 ] && show_logs
    stop_process "$gateway_pid"
    stop_process "$nginx_pid"
    finish_mode
    if [ -n "$mail_dir" ]; then
        bash "$mail_servers" stop "$mail_dir" >/dev/null 2>&1 || true
    fi
    if [ "${LW_E2E_KEEP:-0}" = 1 ] || { [ $status -ne 0 ] && [ $status -ne 77 ]; }; then
        say "kept $work"
    else
        rm -rf "$work"
    fi
    exit $status
}
trap finish EXIT
trap 'say "interrupted"; exit 130' INT TERM

# Should this script be killed outright (a test runner's timeout), its daemons go with it.
watch_over() {
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; kill -TERM "$2" 2>/dev/null' \
        watcher $$ "$1" </dev/null >/dev/null 2>&1 &
}

# Polls the command every tenth of a second for at most $1 seconds; non-zero if it never held.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 40000))
        [ -z "$(ss -Htan "( sport = :$port )" 2>/dev/null)" ] && echo "$port" && return
    done
}

# ---- cases and their results ----------------------------------------------------------------

declare -A known_failing=()
while read -r name _; do
    [ -n "$name" ] && [ "${name:0:1}" != "#" ] && known_failing[$name]=1
done <"$here/known-failing.txt"
strict=${LW_E2E_STRICT:-0}
unexpected_passes=()
known_failures=()
why=

# check CASE COMMAND...: the command says whether the case holds and, when not, sets `why`.
check() {
    local name=$1
    shift
    why=
    if "$@"; then
        if [ -n "${known_failing[$name]:-}" ]; then
            say "PASSES although listed in known-failing.txt: $name"
            unexpected_passes+=("$name")
        else
            say "ok: $name"
        fi
    elif [ -n "${known_failing[$name]:-}" ] && [ "$strict" != 1 ]; then
        say "known failure: $name: $why"
        known_failures+=("$name")
    else
        say "FAILED: $name: $why"
        failures=$((failures + 1))
    fi
}

# ---- the web: nginx on loopback ---------------------------------------------------------------

web_port=$(free_port)
www=$work/www
mkdir -p "$www" "$work/nginx"

# The same pages under one folder per router type, so that each type starts from an empty cache.
write_site() {
    local dir=$www/$1
    mkdir -p "$dir"
    printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Grüße aus dem Netz</title></head>\n<body>\n<p>Ünïcödé: ½ € ☃ 日本語 — “quoted”</p>\n</body></html>\n' \
        >"$dir/utf8.html"
    # "Café à la crème, naïve façade" in ISO-8859-1 bytes.
    printf '<!DOCTYPE html>\n<html><head><title>Caf\xe9</title></head>\n<body><p>Caf\xe9 \xe0 la cr\xe8me, na\xefve fa\xe7ade \xa9 \xbd</p></body></html>\n' \
        >"$dir/latin1.html"
    printf '<html><body><p>A page whose address has parentheses.</p></body></html>\n' >"$dir/page(1).html"
    base64 -d >"$dir/photo.png" <<'EOF'
iVBORw0KGgoAAAANSUhEUgAAAAwAAAAMCAIAAADZF8uwAAAA5ElEQVR42h2QURUAUQQFJ4IIIogggggiiCCCCCKIuO/sv3PNDICAgoFDQEJBw8DC8Z+IoIIJLoSQQgktjLDCvY03IooqprgSSiqltDLKKve+vDdiqGGGG2GkUUYbY6xxj+OBiKOOOe6Ek0457Yyzzj3ShyqBBhZ4EEEGFXQwwQb3XJ6MJJpY4kkkmVTSySSb3LN9ulJoYYUXUWRRRRdTbHGvxwsijTbWeBNNNtV0M80294q9ZDLoYIMPMeRQQw8z7HCv6Ysqiy62+BJLLrX0Mssu96q/7HLoYYcfceRRRx9z7HHHB09HYwGKtJvZAAAAAElFTkSuQmCC
EOF
    base64 -d >"$dir/left.png" <<'EOF'
iVBORw0KGgoAAAANSUhEUgAAAAwAAAAMCAIAAADZF8uwAAAANUlEQVR42mP4z8DwX4ThvwbDfxuG/wEM/1MY/lcw/O9h+L+A4f8Whv8nGP7fAaoYVTQIFQEAFLvNUXhirSgAAAAASUVORK5CYII=
EOF
    base64 -d >"$dir/right.png" <<'EOF'
iVBORw0KGgoAAAANSUhEUgAAAAwAAAAMCAIAAADZF8uwAAAANklEQVR42mNgIA6IEIEYNIhADDZEIIYAIhBDChGIoYIIxNBDBGJYQARi2EIEYjhBBGK4QxABAA3KPeHIvpX9AAAAAElFTkSuQmCC
EOF
    printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Two pictures</title></head>\n<body>\n<img src="left.png" alt="left">\n<img src="/%s/right.png" alt="right">\n</body></html>\n' \
        "$1" >"$dir/gallery.html"
    # Only ever asked for through an address the robot must refuse.
    printf '<html><body>secret of the internal network</body></html>\n' >"$dir/secret.html"
}
router_types=(agora getweb w3mail letterweb)
for type in "${router_types[@]}"; do write_site "$type"; done

cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $logs/nginx-error.log;
events { worker_connections 64; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log $logs/nginx-access.log;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$web_port;
        root $www;
        charset utf-8;
        location ~ latin1\.html\$ { charset iso-8859-1; }
    }
}
EOF
"$nginx" -c "$work/nginx/nginx.conf" </dev/null >>"$logs/nginx-error.log" 2>&1 &
nginx_pid=$!
watch_over "$nginx_pid"
wait_for 20 listening "$web_port" || { say "nginx does not listen"; exit 1; }

# ---- the mail servers: the gateway's account and the robot's ---------------------------------

servers=$(LW_MAIL_WATCH_PID=$$ bash "$mail_servers" start) || { say "mail servers did not start"; exit 1; }
eval "$servers"
mail_dir=$LW_MAIL_DIR
gateway_box=$LW_MAIL_MAILDIR
robot_box=$LW_MAIL_MAILDIR2
# The robot's address for a router type: the robot's account with the type as a suffix.
robot_address() { echo "$LW_MAIL_USER2+$1@localhost"; }

# ---- the gateway --------------------------------------------------------------------------------

gateway_port=$(free_port)
gateway_env=(env XDG_CONFIG_HOME="$work/gateway/config" XDG_DATA_HOME="$work/gateway/data"
    XDG_RUNTIME_DIR="$work/gateway/runtime" HOME="$work/gateway" QT_QPA_PLATFORM=offscreen)
mkdir -p "$work/gateway/config/MURO/Letterweb Proxy" "$work/gateway/data" "$work/gateway/runtime"
chmod 700 "$work/gateway/runtime"
cache=$work/gateway/Cache.db
"${gateway_env[@]}" "$letterweb" --create-cache "$cache" >>"$logs/gateway.log" 2>&1
gateway_settings

gateway_cmd() { "${gateway_env[@]}" "$letterweb" "$@" >>"$logs/gateway-commands.log" 2>&1; }

# One router per type, each with its own robot address (all delivered to the robot's account).
for type in "${router_types[@]}"; do
    gateway_cmd --add-router "$type" "$type" "$(robot_address "$type")" "$(robot_address "$type")"
done
# The letterweb router's key, handed to the robot as a user pairs them (README).
key=$("${gateway_env[@]}" "$letterweb" --router-key letterweb 2>>"$logs/gateway-commands.log") ||
    { say "letterweb --router-key failed"; exit 1; }
[[ $key =~ ^[0-9a-f]{64}$ ]] || { say "letterweb --router-key printed more than the key: $key"; exit 1; }
(umask 077 && printf '%s %s\n' "$LW_MAIL_ADDRESS" "$key" >"$work/robot-keys")

"${gateway_env[@]}" "$letterweb" --headless </dev/null >>"$logs/gateway.log" 2>&1 &
gateway_pid=$!
watch_over "$gateway_pid"
wait_for 30 listening "$gateway_port" || { say "letterweb does not listen on $gateway_port"; exit 1; }

# ---- the robot: one settings file per address, all reading the same account --------------------

printf '%s\n' "$LW_MAIL_PASSWORD2" >"$work/robot-password"
chmod 600 "$work/robot-password"
for type in "${router_types[@]}"; do
    {
        robot_mail_settings
        cat <<EOF
[Robot]
Address=$(robot_address "$type")
$(robot_account_settings)
AllowSenders=$LW_MAIL_ADDRESS
OpenHosts=127.0.0.1
FetchTimeout=30
KeysFile=$work/robot-keys
DefaultMode=full
EOF
    } >"$work/robot-$type.conf"
done

run_robot() {
    local type=$1
    # The senders' limits of this run only: another run within the hour must not inherit them.
    timeout 120 env XDG_DATA_HOME="$work/robot-data" "${robot_env[@]}" "$robot" --once \
        --config "$work/robot-$type.conf" >>"$logs/robot-$type.log" 2>&1
}

# ---- the road's steps ------------------------------------------------------------------------

status=
ctype=
# Fetches through the gateway into $2; sets `status` and `ctype`.
proxy_get() {
    local out
    out=$(curl -sS -g --max-time 60 -x "http://127.0.0.1:$gateway_port" -o "$2" \
        -w '%{http_code} %{content_type}' "$1") || out="000 "
    status=${out%% *}
    ctype=${out#* }
}

# Fetches straight from nginx into $2; sets `ctype`.
web_get() {
    ctype=$(curl -sS -g --max-time 30 --noproxy '*' -o "$2" -w '%{content_type}' "$1")
}

# Files in a Maildir that hold the text, read with the composers' line breaks (CR LF, or a
# backslash and CR LF) taken out: a long URL spans lines in a request mail.
mails_with() {
    local file
    for file in "$1"/new/* "$1"/cur/*; do
        [ -f "$file" ] && tr -d '\r\n\\' <"$file" | grep -qF -- "$2" && echo "$file"
    done
    return 0
}
has_mail_with() { [ -n "$(mails_with "$1" "$2")" ]; }

passes_ended() { grep -c 'retrieval pass ended' "$logs/gateway.log" || true; }
passes_started() { grep -c 'retrieval pass started' "$logs/gateway.log" || true; }
no_pass_running() { [ "$(passes_started)" -le "$(passes_ended)" ]; }
more_passes_ended_than() { [ "$(passes_ended)" -gt "$1" ]; }

# A retrieval pass over the gateway's inbox, the way a user asks for one: the new-pages page.
retrieve() {
    wait_for 60 no_pass_running || true
    local before
    before=$(passes_ended)
    curl -sS -g --max-time 60 -x "http://127.0.0.1:$gateway_port" -o /dev/null http://localserver/new.lwx || true
    wait_for 60 more_passes_ended_than "$before"
}

row_status() { sqlite3 "$cache" "SELECT Status FROM Cache WHERE URL = '$1'" 2>/dev/null || true; }

# A settings command, and the running gateway's word that it has read the change: it reloads
# before it serves another connection, so the next request goes out under the new settings.
settings_taken() {
    local out
    out=$("${gateway_env[@]}" "$letterweb" "$@" 2>&1) || true
    printf '%s\n' "letterweb $*" "$out" >>"$logs/gateway-commands.log"
    grep -q 'running Letterweb has read the changed settings' <<<"$out" && return 0
    why="letterweb $*: $out"
    return 1
}

all_mailed() {
    local url
    for url in "$@"; do has_mail_with "$robot_box" "$url" || return 1; done
}

# ---- the checks --------------------------------------------------------------------------------

answered_as_queued() {
    [ "$status" = 404 ] && grep -qF '<title>Request successfully sent.</title>' "$1" && return 0
    why="answer $status: $(head -c 300 "$1" | tr '\n' ' ')"
    return 1
}

request_mails_to() {
    local address=$1 url file
    shift
    for url in "$@"; do
        file=$(mails_with "$robot_box" "$url" | head -n 1)
        if [ -z "$file" ]; then
            why="no request mail for $url"
            return 1
        fi
        if ! grep -qi "^To:.*$address" "$file"; then
            why="the request for $url went to $(grep -i '^To:' "$file"), not $address"
            return 1
        fi
    done
}

# The page through the proxy is nginx's, byte for byte.
same_bytes() {
    local url=$1 name=$2
    web_get "$url" "$work/web-$name"
    proxy_get "$url" "$work/got-$name"
    if [ "$status" != 200 ]; then
        why="answer $status: $(head -c 300 "$work/got-$name" | tr '\n' ' ')"
        return 1
    fi
    cmp -s "$work/web-$name" "$work/got-$name" && return 0
    why="bytes differ: nginx sent $(stat -c %s "$work/web-$name"), the proxy $(stat -c %s "$work/got-$name") ($(cmp "$work/web-$name" "$work/got-$name" 2>&1 | head -n 1))"
    return 1
}

normalised_type() { tr -d ' "' <<<"$1" | tr '[:upper:]' '[:lower:]'; }

# The proxy's Content-Type is nginx's (type and charset).
same_type() {
    local url=$1 name=$2 web
    web_get "$url" "$work/web-$name"
    web=$ctype
    proxy_get "$url" "$work/got-$name"
    [ "$(normalised_type "$web")" = "$(normalised_type "$ctype")" ] && return 0
    why="nginx said '$web', the proxy '$ctype'"
    return 1
}

# The images of a page came in its reply: stored, and served with no request of their own.
served_from_cache() {
    local base=$1 image state
    for image in left.png right.png; do
        state=$(row_status "$base/$image")
        if [ "$state" != 1 ]; then
            # Asking the proxy now would only queue a request mail of its own.
            why="$image is not in the cache (row status '${state:-none}')"
            return 1
        fi
        same_bytes "$base/$image" "$image" || return 1
    done
}

robot_ran() {
    run_robot "$1" && return 0
    why="letterweb-robot --once ended with $?"
    return 1
}

replies_arrived() {
    local url
    # A letterweb reply carries its pages compressed: it is known by its first line, not a URL.
    if [ "$type" = letterweb ]; then
        wait_for 30 has_mail_with "$gateway_box" "LETTERWEB-REPLY 1" && return 0
        why="no letterweb reply in the gateway's mailbox"
        return 1
    fi
    for url in "$@"; do
        if ! wait_for 30 has_mail_with "$gateway_box" "$url"; then
            why="no reply for $url in the gateway's mailbox"
            return 1
        fi
    done
}

retrieved() {
    retrieve && return 0
    why="the retrieval pass did not end"
    return 1
}

# ---- one run of the road per router type ---------------------------------------------------

# The pages each router type is asked for: case name and file.
# "long" is longer than a request line: the composers break it, and the robot must join it again.
long_query=$(printf 'q%.0s=0123456789' $(seq 12))
pages=("utf8 utf8.html" "latin1 latin1.html" "png photo.png" "parens page(1).html" "images gallery.html"
    "long utf8.html?$long_query")

road() {
    local type=$1 inbox=$2 entry name file url urls=()
    local base="http://127.0.0.1:$web_port/$type"
    say "== $type, the gateway reading $inbox (at $((SECONDS - started)) s)"
    check "$type/inbox-setting" settings_taken --set Mail/Inbox "$inbox"
    check "$type/router-setting" settings_taken --activate-router "$type"

    for entry in "${pages[@]}"; do
        name=${entry%% *}
        file=${entry#* }
        url=$base/$file
        urls+=("$url")
        proxy_get "$url" "$work/first-$type-$name"
        check "$type/$name/queued" answered_as_queued "$work/first-$type-$name"
    done
    # The addresses the robot must refuse are asked for once, on the w3mail road; the stranger
    # writes to the agora address.
    local refused=()
    if [ "$type" = w3mail ]; then
        refused=("http://10.0.0.1/$type/secret.html" "http://localhost:$web_port/$type/secret.html")
        for url in "${refused[@]}"; do
            proxy_get "$url" "$work/first-refused"
            check "refused/queued" answered_as_queued "$work/first-refused"
        done
        urls+=("${refused[@]}")
    fi

    # Idle send mails the requests to this router's robot address.
    wait_for 30 all_mailed "${urls[@]}" || true
    check "$type/request-mails" request_mails_to "$(robot_address "$type")" "${urls[@]}"
    if [ "$type" = letterweb ]; then
        check "letterweb/one-request-mail" one_mail_carries "${urls[@]}"
    fi

    if [ "$type" = agora ]; then
        stranger_asks "$base/utf8.html"
    fi

    before_robot "$type" "${urls[@]}"
    check "$type/robot" robot_ran "$type"
    after_robot "$type" "${urls[@]}"
    check "$type/replies" replies_arrived "${urls[@]}"
    if [ "$type" = letterweb ]; then
        lean_reply=$(mails_with "$gateway_box" "LETTERWEB-REPLY 1" | head -n 1)
        [ -n "$lean_reply" ] && cp "$lean_reply" "$work/lean-reply.eml"
    fi
    before_retrieval "$type" "${urls[@]}"
    check "$type/retrieval" retrieved
    after_retrieval "$type" "${urls[@]}"

    for entry in "${pages[@]}"; do
        name=${entry%% *}
        file=${entry#* }
        url=$base/$file
        check "$type/$name/type" same_type "$url" "$type-$name"
        check "$type/$name" same_bytes "$url" "$type-$name"
    done
    check "$type/images/cached" served_from_cache "$base"

    if [ "$type" = w3mail ]; then
        for url in "${refused[@]}"; do
            check "refused/error-page" refused_with_error_page "$url"
        done
        check "refused/never-fetched" never_fetched secret.html
    fi
    if [ "$type" = agora ]; then
        check "allow-list" stranger_got_nothing
    fi
    if [ "$type" = letterweb ]; then
        check "letterweb/replay-refused" refused_aside replayed "$work/lean-reply.eml" "$base/utf8.html"
        check "letterweb/altered-refused" refused_aside altered "$work/lean-reply.eml" "$base/utf8.html"
    fi
}

refused_mails() { find "$gateway_box/.Refused/new" "$gateway_box/.Refused/cur" -type f 2>/dev/null | wc -l; }

# Every URL in one and the same request mail.
one_mail_carries() {
    local url files=()
    for url in "$@"; do files+=("$(mails_with "$robot_box" "$url" | head -n 1)"); done
    local distinct
    distinct=$(printf '%s\n' "${files[@]}" | sort -u | grep -c . || true)
    [ "$distinct" = 1 ] && return 0
    why="the $# requests went out in $distinct mails"
    return 1
}

# A copy of a reply the gateway stored, delivered again as it was (replayed) or with one byte of
# its signed text changed (altered): nothing is stored, the mail lands in the Refused folder
# beside the inbox, and the log says why; the page stored before stays what it was.
refused_aside() {
    local how=$1 original=$2 page=$3 before after
    if [ ! -s "$original" ]; then
        why="no letterweb reply was kept to deliver again"
        return 1
    fi
    # The message as the robot sent it: the lines the first delivery added go.
    awk 'body { print; next }
         /^$/ { body = 1; print; next }
         /^[ \t]/ { if (!skip) print; next }
         { skip = tolower($0) ~ /^(return-path|envelope-to|delivery-date|received):/; if (!skip) print }' \
        "$original" >"$work/again-$how.eml"
    if [ "$how" = altered ]; then
        # A new reply nonce, so that only the signature can tell.
        cp "$work/again-$how.eml" "$work/unaltered.eml"
        perl -pi -e 's/^(reply: )(.)/$1 . ($2 eq "0" ? "1" : "0")/e' "$work/again-$how.eml"
        cmp -s "$work/unaltered.eml" "$work/again-$how.eml" && { why="nothing altered"; return 1; }
    fi
    before=$(grep -c 'letterweb reply refused, moved to Refused' "$logs/gateway.log" || true)
    local aside
    aside=$(refused_mails)
    curl -sS --max-time 30 "smtp://127.0.0.1:$LW_SMTP_PORT" --mail-from "$(robot_address letterweb)" \
        --mail-rcpt "$LW_MAIL_ADDRESS" -T "$work/again-$how.eml" || { why="could not deliver it"; return 1; }
    wait_for 30 has_mail_with "$gateway_box" "LETTERWEB-REPLY 1" || { why="it never arrived"; return 1; }
    retrieve || { why="the retrieval pass did not end"; return 1; }
    after=$(grep -c 'letterweb reply refused, moved to Refused' "$logs/gateway.log" || true)
    if [ "$after" -le "$before" ]; then
        why="no refusal in the gateway's log"
        return 1
    fi
    if has_mail_with "$gateway_box" "LETTERWEB-REPLY 1"; then
        why="it is still in the inbox"
        return 1
    fi
    if [ "$(refused_mails)" -le "$aside" ]; then
        why="it is not in the Refused folder"
        return 1
    fi
    same_bytes "$page" "refused-$how"
}

# ---- a sender the robot does not serve ---------------------------------------------------------

stranger_file=
stranger_asks() {
    local url=$1
    printf 'From: stranger@localhost\r\nTo: %s\r\nSubject: please\r\n\r\nSOURCE %s?stranger\r\n' \
        "$(robot_address agora)" "$url" >"$work/stranger.eml"
    curl -sS --max-time 30 "smtp://127.0.0.1:$LW_SMTP_PORT" --mail-from stranger@localhost \
        --mail-rcpt "$(robot_address agora)" -T "$work/stranger.eml"
    wait_for 30 has_mail_with "$robot_box" "?stranger" || true
    stranger_file=$(mails_with "$robot_box" "?stranger" | head -n 1)
}

stranger_got_nothing() {
    if [ -z "$stranger_file" ]; then
        why="the stranger's request mail never reached the robot's mailbox"
        return 1
    fi
    if ! grep -q 'left alone: mail from stranger@localhost' "$logs/robot-agora.log"; then
        why="the robot did not log the stranger's mail as left alone"
        return 1
    fi
    if [ -z "$(mails_with "$robot_box" "?stranger")" ]; then
        why="the stranger's request mail was deleted"
        return 1
    fi
    # Replies to addresses without an account of their own land in the gateway's mailbox.
    if [ -n "$(mails_with "$gateway_box" "stranger@localhost")" ]; then
        why="a reply was sent to the stranger"
        return 1
    fi
    if grep -q 'stranger' "$logs/nginx-access.log"; then
        why="the stranger's page was fetched"
        return 1
    fi
}

refused_with_error_page() {
    local url=$1
    proxy_get "$url" "$work/got-refused"
    if [ "$status" != 200 ]; then
        why="answer $status"
        return 1
    fi
    if grep -q 'secret of the internal network' "$work/got-refused"; then
        why="the refused address's content was served"
        return 1
    fi
    grep -q 'could not fetch' "$work/got-refused" && return 0
    why="not the robot's error page: $(head -c 300 "$work/got-refused" | tr '\n' ' ')"
    return 1
}

never_fetched() {
    grep -q "$1" "$logs/nginx-access.log" || return 0
    why="nginx served $1"
    return 1
}

gateway_gone() { ! kill -0 "$gateway_pid" 2>/dev/null; }

# SIGTERM closes the gateway cleanly, with status 0 (in the sanitizer build: nothing reported).
closes_cleanly() {
    kill -TERM "$gateway_pid"
    if ! wait_for 30 gateway_gone; then
        why="still running 30 s after SIGTERM"
        return 1
    fi
    local code=0
    wait "$gateway_pid" || code=$?
    gateway_pid=
    [ $code -eq 0 ] && return 0
    why="letterweb ended with status $code"
    return 1
}

# ---- the runs -------------------------------------------------------------------------------

started=$SECONDS
mapfile -t road_list < <(roads)
for entry in "${road_list[@]}"; do
    read -r type inbox <<<"$entry"
    road "$type" "$inbox"
done
extra_roads
check "gateway-closes" closes_cleanly

say "done in $((SECONDS - started)) s: $failures failed"
if [ ${#known_failures[@]} -gt 0 ]; then
    say "known failures (known-failing.txt): ${known_failures[*]}"
fi
if [ ${#unexpected_passes[@]} -gt 0 ]; then
    say "these pass now; take them out of known-failing.txt: ${unexpected_passes[*]}"
    [ "$strict" = 1 ] && failures=$((failures + ${#unexpected_passes[@]}))
fi
[ $failures -eq 0 ]
