#!/usr/bin/env python3
"""The load, the page views and the faults of bench/soak.sh, and what they show.

Steady load at a fixed rate (an open loop: a request starts on time whether or not the ones
before it have ended), most of it cache hits checked byte for byte, the rest misses with new URLs
that the robot answers; browse.lwx and new.lwx once a second; every 30 s the next fault in turn.
At the end every miss is fetched again until it is stored and compared with the web server's
file. Prints the figures; the exit status is 1 when something went wrong rather than slow.
"""

import argparse
import asyncio
import os
import random
import socket
import struct
import subprocess
import sys
import time


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--proxy-port", type=int, required=True)
    p.add_argument("--web-port", type=int, required=True)
    p.add_argument("--web-root", required=True)  # holds w/N.html
    p.add_argument("--web-files", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)  # the gateway
    p.add_argument("--cache", required=True)
    p.add_argument("--rows", type=int, required=True)
    p.add_argument("--page-bytes", type=int, required=True)
    p.add_argument("--big-url", required=True)
    p.add_argument("--duration", type=float, default=180)
    p.add_argument("--rate", type=float, default=100)  # requests a second
    p.add_argument("--miss-share", type=float, default=0.1)
    p.add_argument("--long-share", type=float, default=0.01)
    p.add_argument("--fault-every", type=float, default=30)
    p.add_argument("--lock-seconds", type=float, default=4)
    p.add_argument("--warm-up", type=float, default=20)
    p.add_argument("--store-wait", type=float, default=120)
    return p.parse_args()


A = parse_args()
T0 = time.monotonic()
STATE = {
    "requests": 0,
    "hits": 0,
    "errors": [],
    "waits": [],  # (start, end, kind)
    "misses": {},  # url -> file number
    "lock_windows": [],  # (start, end)
    "local": {"browse": [], "new": []},
    "faults_done": [],
    "rss": [],  # (t, kB)
}
MAX_ERRORS_SHOWN = 12


def now():
    return time.monotonic() - T0


def error(text):
    STATE["errors"].append(f"{now():7.1f}s {text}")


def expected_hit(i):
    # As the bench's SQL fill wrote it.
    head = f"<html><head><title>Page {i}</title></head><body>"
    return (head + "0" * (A.page_bytes - 60) + "</body></html>").encode()


def hit_url(i):
    return f"http://site{i % 997}.example/page/{i}.html"


def web_file(n):
    with open(os.path.join(A.web_root, "w", f"{n}.html"), "rb") as f:
        return f.read()


def proxy_request(url):
    host = url.split("/")[2]
    return f"GET {url} HTTP/1.0\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()


async def fetch(url, timeout=30.0):
    """(status, headers text, body) through the proxy; raises on a broken connection."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", A.proxy_port), timeout)
    try:
        writer.write(proxy_request(url))
        await writer.drain()
        data = await asyncio.wait_for(reader.read(-1), timeout)
    finally:
        writer.close()
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise ConnectionError(f"no complete head ({len(data)} bytes)")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if "content-length" in headers and int(headers["content-length"]) != len(body):
        raise ConnectionError(f"short body: {len(body)} of {headers['content-length']} bytes")
    return status, headers, body


async def timed(kind, coroutine):
    start = now()
    try:
        return await coroutine
    finally:
        STATE["waits"].append((start, now(), kind))


BIG_BYTES = 8000000  # the long row of the fill, zero bytes


async def one_long_hit():
    # A page too long to come with its lookup: streamed from a pooled read connection.
    try:
        status, _, body = await timed("long hit", fetch(A.big_url))
    except Exception as e:  # noqa: BLE001
        error(f"long hit: {e!r}")
        return
    if status != 200 or len(body) != BIG_BYTES or body.count(0) != BIG_BYTES:
        error(f"long hit: HTTP {status}, {len(body)} bytes")
    else:
        STATE["hits"] += 1


async def one_hit():
    i = random.randint(1, A.rows)
    url = hit_url(i)
    try:
        status, _, body = await timed("hit", fetch(url))
    except Exception as e:  # noqa: BLE001 - every failure is counted
        error(f"hit {url}: {e!r}")
        return
    if status != 200:
        error(f"hit {url}: HTTP {status}")
    elif body != expected_hit(i):
        error(f"hit {url}: other bytes ({len(body)})")
    else:
        STATE["hits"] += 1


MISS_SEQ = [0]


async def one_miss():
    MISS_SEQ[0] += 1
    n = MISS_SEQ[0] % A.web_files
    url = f"http://127.0.0.1:{A.web_port}/w/{n}.html?m{MISS_SEQ[0]}"
    STATE["misses"][url] = n
    try:
        status, _, body = await timed("miss", fetch(url))
    except Exception as e:  # noqa: BLE001
        error(f"miss {url}: {e!r}")
        return
    if status != 404 or b"Request successfully sent" not in body:
        error(f"miss {url}: HTTP {status} {body[:120]!r}")


async def load():
    interval = 1.0 / A.rate
    tasks = set()
    next_at = time.monotonic()
    end = T0 + A.duration
    while time.monotonic() < end:
        STATE["requests"] += 1
        draw = random.random()
        if draw < A.miss_share:
            job = one_miss()
        elif draw < A.miss_share + A.long_share:
            job = one_long_hit()
        else:
            job = one_hit()
        task = asyncio.create_task(job)
        tasks.add(task)
        task.add_done_callback(tasks.discard)
        next_at += interval
        delay = next_at - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
    if tasks:
        await asyncio.gather(*tasks)


NEW_URL = (
    "http://localserver/new.lwx?id=1&url=&cont=&sts=1&rqn=&rqx=&rcn=&rcx=&srn=&srx="
    "&ttn=0&ttx=0&ord=4&asc=1&B1=Submit"
)
BROWSE_URL = "http://localserver/browse.lwx?id=1"


async def local_pages():
    end = T0 + A.duration
    while time.monotonic() < end:
        started = time.monotonic()
        for name, url in (("browse", BROWSE_URL), ("new", NEW_URL)):
            t = now()
            try:
                status, _, body = await timed(name, fetch(url))
            except Exception as e:  # noqa: BLE001
                error(f"{name}.lwx: {e!r}")
                continue
            STATE["local"][name].append((now() - t, len(body)))
            if status != 200 or not body.rstrip().endswith(b"</html>"):
                error(f"{name}.lwx: HTTP {status}, {len(body)} bytes")
        await asyncio.sleep(max(0.0, 1.0 - (time.monotonic() - started)))


# ---- faults


async def stalled_clients(count=20, hold=15.0):
    """Connections that send half a request and then read nothing."""
    writers = []
    for _ in range(count):
        try:
            _, w = await asyncio.open_connection("127.0.0.1", A.proxy_port)
            w.write(b"GET http://site1.example/page/1.html HTTP/1.0\r\nHo")
            writers.append(w)
        except OSError as e:
            error(f"stalled client could not connect: {e!r}")
    await asyncio.sleep(hold)
    for w in writers:
        w.close()


def reset_mid_reply(url, read_bytes):
    s = socket.create_connection(("127.0.0.1", A.proxy_port), timeout=30)
    s.sendall(proxy_request(url))
    got = 0
    while got < read_bytes:
        chunk = s.recv(min(65536, read_bytes - got))
        if not chunk:
            break
        got += len(chunk)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


async def resets(count=10):
    """Connections reset (RST) in the middle of a long stored page and of a local page."""
    loop = asyncio.get_running_loop()
    jobs = []
    for k in range(count):
        url = A.big_url if k % 2 == 0 else NEW_URL
        jobs.append(loop.run_in_executor(None, reset_mid_reply, url, 20000))
    for result in await asyncio.gather(*jobs, return_exceptions=True):
        if isinstance(result, Exception):
            error(f"reset client: {result!r}")


async def write_lock():
    """Another program holds the database's write lock for a few seconds."""
    script = f"BEGIN IMMEDIATE;\nUPDATE CacheEntry SET Responses = Responses WHERE ID = 1;\n.shell sleep {A.lock_seconds}\nCOMMIT;\n"
    start = now()
    proc = await asyncio.create_subprocess_exec(
        "sqlite3", "-cmd", ".timeout 10000", A.cache,
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, err = await proc.communicate(script.encode())
    STATE["lock_windows"].append((start, now()))
    if proc.returncode != 0:
        error(f"the lock holder failed: {err.decode(errors='replace').strip()}")


async def faults():
    kinds = [("stalled clients", stalled_clients), ("resets mid-reply", resets), ("write lock", write_lock)]
    k = 0
    running = []
    while True:
        at = (k + 1) * A.fault_every
        if at >= A.duration - 5:
            break
        await asyncio.sleep(max(0.0, T0 + at - time.monotonic()))
        name, fn = kinds[k % len(kinds)]
        STATE["faults_done"].append(f"{name} at {now():.0f}s")
        running.append(asyncio.create_task(fn()))
        k += 1
    await asyncio.gather(*running)


# ---- the process


def rss_kb():
    with open(f"/proc/{A.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def cpu_seconds():
    # utime + stime of the gateway, every thread (fields 14 and 15 of /proc/PID/stat).
    with open(f"/proc/{A.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors():
    """What each open descriptor of the gateway names."""
    names = []
    for fd in os.listdir(f"/proc/{A.pid}/fd"):
        try:
            names.append(os.readlink(f"/proc/{A.pid}/fd/{fd}"))
        except OSError:
            pass  # closed meanwhile
    return names


async def sample_memory():
    end = T0 + A.duration
    while time.monotonic() < end:
        STATE["rss"].append((now(), rss_kb()))
        if "fds_warm" not in STATE and now() >= A.warm_up:
            STATE["fds_warm"] = descriptors()
        await asyncio.sleep(1)


async def verify_misses():
    """Every miss asked must end stored, with the web server's bytes."""
    waiting = dict(STATE["misses"])
    stored, wrong = 0, 0
    deadline = time.monotonic() + A.store_wait
    while waiting and time.monotonic() < deadline:
        for url, n in list(waiting.items()):
            try:
                status, _, body = await fetch(url)
            except Exception as e:  # noqa: BLE001
                error(f"stored miss {url}: {e!r}")
                del waiting[url]
                continue
            if status == 200:
                del waiting[url]
                if body == web_file(n):
                    stored += 1
                else:
                    wrong += 1
                    error(f"stored miss {url}: {len(body)} bytes differ from the web server's {len(web_file(n))}")
        if waiting:
            # Viewing the new pages has the gateway read its inbox, as a user would.
            try:
                await fetch(NEW_URL)
            except Exception as e:  # noqa: BLE001
                error(f"new.lwx while checking: {e!r}")
            await asyncio.sleep(1)
    for url in list(waiting)[:MAX_ERRORS_SHOWN]:
        error(f"miss never stored: {url}")
    if len(waiting) > MAX_ERRORS_SHOWN:
        error(f"... and {len(waiting) - MAX_ERRORS_SHOWN} more misses never stored")
    return stored, wrong, len(waiting)


def outside_locks(start, end):
    # A wait that overlaps a lock window (and the half second after it) is the lock's.
    return all(end < ls or start > le + 0.5 for ls, le in STATE["lock_windows"])


def figures(label, samples):
    if not samples:
        return f"{label}: none"
    times = sorted(s[0] for s in samples)
    return (f"{label}: {len(samples)} views, first {samples[0][0]:.3f} s, median {times[len(times) // 2]:.3f} s, "
            f"slowest {times[-1]:.3f} s, {samples[-1][1]} bytes")


async def main():
    # What the gateway keeps once it has served each kind of page (the listing builder's thread
    # and connection, a pooled read connection) is there before the start is counted.
    for url in (BROWSE_URL, NEW_URL, A.big_url):
        try:
            await fetch(url)
        except Exception as e:  # noqa: BLE001
            error(f"first view of {url}: {e!r}")
    fds_start = descriptors()
    load_start, cpu_start = loadavg(), cpu_seconds()
    await asyncio.gather(load(), local_pages(), faults(), sample_memory())
    load_end = now()
    cpu_used = cpu_seconds() - cpu_start
    machine_load = (load_start, loadavg())
    rss_end = rss_kb()
    rss_warm = next((kb for t, kb in STATE["rss"] if t >= A.warm_up), STATE["rss"][0][1] if STATE["rss"] else 0)
    rss_peak_at, rss_peak = max(STATE["rss"] + [(load_end, rss_end)], key=lambda sample: sample[1])
    stored, wrong, lost = await verify_misses()
    await asyncio.sleep(2)  # connections of the checks end
    fds_end = descriptors()
    rss_after_checks = rss_kb()

    outside = [(e - s, kind, s) for s, e, kind in STATE["waits"] if outside_locks(s, e)]
    inside = [(e - s, kind, s) for s, e, kind in STATE["waits"] if not outside_locks(s, e)]
    slowest = max(outside, default=(0.0, "-", 0.0))
    slowest_in = max(inside, default=(0.0, "-", 0.0))
    over = sum(1 for w in outside if w[0] > 0.5)

    print(f"load: {A.duration:.0f} s at {A.rate:.0f} requests/s, {A.miss_share:.0%} misses, {A.rows} rows")
    print(f"  gateway CPU {cpu_used:.1f} s in {load_end:.0f} s; machine load (1 min) {machine_load[0]:.1f} at the start, "
          f"{machine_load[1]:.1f} at the end ({os.cpu_count()} CPUs): waits include what other programs took")
    print(f"  requests {STATE['requests']}, hits served and checked {STATE['hits']}, errors {len(STATE['errors'])}")
    print(f"  misses asked {len(STATE['misses'])}, stored {stored} (byte for byte), differing {wrong}, "
          f"never stored {lost}")
    print(f"  faults: {', '.join(STATE['faults_done']) or 'none'}")
    print(f"  slowest wait outside the lock windows: {slowest[0]:.3f} s ({slowest[1]} at {slowest[2]:.0f}s); "
          f"over 0.5 s: {over}   [target: none over 0.5 s]")
    if slowest[0] > 0.5:
        print("    the slowest: " + ", ".join(f"{w:.3f} s {kind} at {at:.0f}s" for w, kind, at in sorted(outside)[-6:]))
    slowest_by_kind = {}
    for w, kind, _ in outside:
        slowest_by_kind[kind] = max(w, slowest_by_kind.get(kind, 0.0))
    print("    slowest by kind: " + ", ".join(f"{k} {w:.3f} s" for k, w in sorted(slowest_by_kind.items())))
    print(f"  slowest wait inside a lock window: {slowest_in[0]:.3f} s ({slowest_in[1]})")
    print("  " + figures("browse.lwx", STATE["local"]["browse"]))
    print("  " + figures("new.lwx", STATE["local"]["new"]))
    print(f"  resident memory: after warm-up ({A.warm_up:.0f} s) {rss_warm / 1024:.1f} MB, at the end of the load "
          f"({load_end:.0f} s) {rss_end / 1024:.1f} MB, growth {(rss_end - rss_warm) / 1024:+.1f} MB "
          f"[target: <= 20 MB]; peak {rss_peak / 1024:.1f} MB at {rss_peak_at:.0f}s; after the checks {rss_after_checks / 1024:.1f} MB")
    fds_warm = STATE.get("fds_warm", fds_start)
    # The cache keeps up to 4 idle read connections (a database and a WAL descriptor each) for
    # long pages, as many as streams ran at once: those may be more at the end than at the start.
    # Any other descriptor, sockets above all, must be back where it was.
    def kinds(names):
        cache = sum(1 for n in names if n.startswith(A.cache))
        sockets = sum(1 for n in names if n.startswith("socket:"))
        return cache, sockets, len(names) - cache - sockets
    print("    resident memory every 30 s (MB): " +
          " ".join(f"{kb / 1024:.1f}" for t, kb in STATE["rss"] if int(t) % 30 == 0))
    print("  open descriptors (cache file, sockets, other): " +
          ", ".join(f"{label} {kinds(names)}" for label, names in
                    (("start", fds_start), ("after warm-up", fds_warm), ("end", fds_end))) +
          f"   [target: sockets and other as at the start; cache file <= start + {2 * 4}]")
    (cache0, sockets0, other0), (cache1, sockets1, other1) = kinds(fds_start), kinds(fds_end)
    if sockets1 != sockets0 or other1 != other0 or cache1 > cache0 + 8:
        gained = list(fds_end)
        for name in fds_start:
            if name in gained:
                gained.remove(name)
        error(f"descriptors not given back: {', '.join(sorted(gained))}")
    for line in STATE["errors"][:MAX_ERRORS_SHOWN]:
        print(f"  ERROR {line}")
    if len(STATE["errors"]) > MAX_ERRORS_SHOWN:
        print(f"  ... {len(STATE['errors']) - MAX_ERRORS_SHOWN} more errors")
    return 1 if STATE["errors"] or wrong or lost else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
