#!/usr/bin/env bash
# Runs a widget test on a real X server: a private Xvfb through xvfb-run, with Qt's xcb platform.
# Without Xvfb the test runs offscreen, and says so.
set -euo pipefail
if command -v xvfb-run >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1; then
  exec xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" \
    env QT_QPA_PLATFORM=xcb "$@"
fi
echo "with-xvfb.sh: Xvfb is not installed (apt-get install xvfb xauth); running offscreen instead" >&2
QT_QPA_PLATFORM=offscreen exec "$@"
