#!/usr/bin/env bash
# Cached-page latency while a retrieval pass over 1,000 agora replies runs over IMAP (Dovecot on
# loopback, scripts/mail-servers.sh): letterweb runs headless, SIGUSR1 starts the pass, and a
# client asks for one cached page, one request at a time, until the pass has ended. Prints the
# number of requests answered during the pass, their p50, p99 and worst latency (target p99
# under 20 ms) and the pass's length. It judges no time. Needs root (the test servers).
#
#   bench/mail-latency.sh                         uses build/ (configure and build it first)
#   LETTERWEB_BUILD=DIR bench/mail-latency.sh     another build folder
# Knobs: BENCH_REPLIES (default 1000), BENCH_PAGE_BYTES (default 3000), BENCH_PAUSE_MS (pause
# between two requests, default 0: back to back).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LETTERWEB_BUILD:-$root/build}
replies=${BENCH_REPLIES:-1000}
pageBytes=${BENCH_PAGE_BYTES:-3000}
program=$build/app/letterweb
[ -x "$program" ] || { echo "no $program: build it first" >&2; exit 2; }
work=$(mktemp -d)
servers=$(LW_MAIL_WATCH_PID=$$ bash "$root/scripts/mail-servers.sh" start </dev/null)
eval "$servers"
cleanup() {
    [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    bash "$root/scripts/mail-servers.sh" stop "$LW_MAIL_DIR" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
"$program" --create-cache "$work/cache.db"
python3 - "$work/cache.db" "$LW_MAIL_MAILDIR" "$(stat -c %u "$LW_MAIL_MAILDIR")" "$(stat -c %g "$LW_MAIL_MAILDIR")" \
    "$replies" "$pageBytes" <<'PY'
import os, sqlite3, sys
path, maildir, uid, gid, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
db = sqlite3.connect(path)
url = lambda i: "http://bench%d.example/page.html" % i
db.executemany("INSERT INTO CacheEntry (Request, URL, ServiceStart, Responses, Status, ContentProvider) "
               "VALUES ('GET', ?, '2024-01-01 00:00:00', 0, 3, 'Agora')", [(url(i),) for i in range(count)])
cur = db.execute("INSERT INTO CacheEntry (Request, URL, ServiceStart, Responses, Status, ContentProvider) "
                 "VALUES ('GET', 'http://cached.example/', '2024-01-01 00:00:00', 0, 1, 'Agora')")
db.execute("INSERT INTO CacheContent (ID, Content) VALUES (?, ?)", (cur.lastrowid, b"<p>" + b"c" * 2000 + b"</p>"))
db.commit()
for i in range(count):
    name = "%d.M%dP%d.bench" % (1700000000 + i, i, os.getpid())
    page = ("<html>%d " % i + "x" * size + "</html>\n")
    text = ("From: Agora <agora@example.org>\nTo: tester@localhost\nMessage-ID: <%s@bench>\n"
            "Subject: Re: Letterweb Gateway (URL: %s)\n\n--------------------\nRequest: SOURCE %s\n"
            "Status: 200\nSize: %d\n--------------------\n%s" % (name, url(i), url(i), len(page), page))
    tmp = os.path.join(maildir, "tmp", name)
    with open(tmp, "w") as f:
        f.write(text)
    os.chown(tmp, uid, gid)
    os.rename(tmp, os.path.join(maildir, "new", name))
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$XDG_CONFIG_HOME/MURO/Letterweb Proxy"
cat >"$XDG_CONFIG_HOME/MURO/Letterweb Proxy/Gateway.conf" <<CONF
[Server]
Port=$port
Cache=$work/cache.db
[Gateway]
UserName=$LW_MAIL_USER
UserPassword=$LW_MAIL_PASSWORD
UserAddress=$LW_MAIL_ADDRESS
[Mail]
Inbox=imap://127.0.0.1:$LW_IMAP_PORT
Sender=maildir://$work/Outbox
CAFile=$LW_MAIL_CERT
CONF
mkdir -p "$work/Outbox/cur" "$work/Outbox/new" "$work/Outbox/tmp"
"$program" --headless 2>"$work/log.txt" </dev/null &
pid=$!
for _ in $(seq 100); do grep -q "http://" "$work/log.txt" 2>/dev/null && break; sleep 0.05; done
sleep 0.5
python3 - "$port" "$pid" "$work/log.txt" "${BENCH_PAUSE_MS:-0}" <<'PY'
import os, signal, socket, sys, time
port, pid, log, pause = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]) / 1000
def ask():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET http://cached.example/ HTTP/1.0\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.startswith(b"HTTP/1.0 200")
start = time.monotonic()
os.kill(pid, signal.SIGUSR1)
samples, ok = [], True
while True:
    t = time.monotonic()
    ok &= ask()
    samples.append((time.monotonic() - t) * 1000)
    time.sleep(pause)
    if "retrieval pass ended" in open(log).read():
        break
    if time.monotonic() - start > 300:
        print("the pass did not end in 300 s"); sys.exit(1)
passSeconds = time.monotonic() - start
samples.sort()
pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
print("retrieval pass: %.2f s; %s" % (passSeconds, [l for l in open(log).read().splitlines() if "ended" in l][-1]))
print("cached page during the pass: %d requests, all 200: %s; p50 %.2f ms, p99 %.2f ms, worst %.2f ms (target p99 < 20 ms)"
      % (len(samples), ok, pick(0.5), pick(0.99), samples[-1]))
PY
