#!/usr/bin/env python3
"""Holds N idle TCP connections to 127.0.0.1:PORT (connected, nothing sent) until killed.

Prints "held N" once all are open (or "held K" with the number that could be opened)."""
import resource
import signal
import socket
import sys
import time

port, wanted = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(wanted):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError as error:
        print(f"connect failed after {len(held)}: {error}", file=sys.stderr)
        break
    held.append(s)
print(f"held {len(held)}", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    time.sleep(3600)
