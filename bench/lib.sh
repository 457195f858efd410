# What the benchmark scripts share: the tools they need, the pinning of servers and load client
# to their own CPUs, stopping a process, free ports, a process's CPU time, and how a fault is
# told. Sourced by a script after it has made its scratch folder `tmp`.

require_tools() { # TOOL...
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh --test" >&2; exit 2; }
    done
}

# The servers measured on CPU 0, the load client on CPU 1, so neither takes the other's time.
if [ "$(nproc)" -ge 2 ]; then
    server_cpu=(taskset -c 0)
    client_cpu=(taskset -c 1)
    pinning="servers on CPU 0, load client on CPU 1"
else
    server_cpu=()
    client_cpu=()
    pinning="one CPU only: nothing pinned"
fi
clk_tck=$(getconf CLK_TCK)

stop_pid() { # PID: TERM, wait up to 5 s, then KILL
    local pid=$1
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
}

# A fault is something wrong rather than slow: printed at once, and the exit status says so.
faults=()
fault() { faults+=("$*"); echo "FAULT: $*" >&2; }
die() {
    echo "error: $*" >&2
    for log in "$tmp/letterweb.log" "$tmp/nginx/error.log"; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
    # Below the ephemeral range: a port there may be taken by a connection (one of the load
    # client's, in TIME_WAIT) even though nothing listens on it.
    local p low
    low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
    [ "$low" -gt 12000 ] || low=32768
    for _ in $(seq 200); do
        p=$((10000 + RANDOM % (low - 10000)))
        port_open "$p" || { echo "$p"; return 0; }
    done
    die "no free port found"
}
wait_port() { # PORT PID: until the port answers, or the process is gone
    for _ in $(seq 100); do
        port_open "$1" && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
cpu_ticks() { # utime + stime of PID, in clock ticks (fields 14 and 15 of /proc/PID/stat)
    sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# nginx.conf in DIR for a static site on 127.0.0.1:PORT serving ROOT as its files are (no
# compression): one process in the foreground, its logs and temporary files in DIR. TYPES: the
# entries of its types block; EXTRA: more lines for its http block (e.g. "charset utf-8;").
static_nginx_conf() { # DIR ROOT PORT TYPES [EXTRA]
    cat >"$1/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $1/error.log;
pid $1/nginx.pid;
events { worker_connections 256; }
http {
    access_log off;
    types { $4 }
    default_type application/octet-stream;
    ${5:-}
    client_body_temp_path $1;
    proxy_temp_path $1;
    fastcgi_temp_path $1;
    uwsgi_temp_path $1;
    scgi_temp_path $1;
    server {
        listen 127.0.0.1:$3;
        root $2;
    }
}
EOF
}
