#!/usr/bin/env bash
# Manual check of the desktop face on a virtual X display: with a system tray (trayer) the
# program shows a tray icon; without one it shows its small window, captioned
# "<title> - Letterweb Server". Leaves screenshots (.xwd, view with "xwud -in FILE") in the
# output folder. Not part of the test suite: it needs an X server and a tray host.
#
#   scripts/tray-check.sh [path/to/letterweb] [output folder]
#
# Needs: apt-get install xvfb trayer x11-utils x11-apps
set -euo pipefail

binary=${1:-build/app/letterweb}
out=${2:-$(mktemp -d)}
for tool in Xvfb trayer xwininfo xwd; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install xvfb trayer x11-utils x11-apps)"; exit 2; }
done
[ -x "$binary" ] || { echo "no program at $binary"; exit 2; }
mkdir -p "$out"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private settings, data and runtime folder, and a port nobody else is likely to use.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_CONFIG_HOME/MURO/Letterweb Proxy" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '[Server]\nPort=%d\n' $((20000 + RANDOM % 20000)) >"$XDG_CONFIG_HOME/MURO/Letterweb Proxy/Gateway.conf"
"$binary" --create-default-cache >/dev/null

# Xvfb picks a free display and writes its number to the given descriptor.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 display <&3 || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$display

# Waits until the command prints something; prints that.
wait_for() {
  local result
  for _ in $(seq 50); do
    result=$("$@" 2>/dev/null || true)
    [ -n "$result" ] && { echo "$result"; return 0; }
    sleep 0.2
  done
  return 1
}
letterweb_windows() { xwininfo -root -tree | grep '("letterweb" "letterweb")' || true; }

status=0

# 1. With a tray host: the icon is embedded in trayer's panel.
trayer --edge top --align right --widthtype pixel --width 120 --height 32 --transparent false \
  --tint 0x404040 >"$out/trayer.log" 2>&1 &
trayer_pid=$!
pids+=("$trayer_pid")
panel=$(wait_for sh -c "xwininfo -root -tree | awk '/\\(\"panel\" \"trayer\"\\)/ {print \$1; exit}'") ||
  { echo "trayer shows no panel"; exit 1; }
"$binary" >"$out/letterweb-tray.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
if icon=$(wait_for sh -c "xwininfo -id $panel -tree | grep '(\"letterweb\" \"letterweb\")'"); then
  echo "tray icon: $icon"
  xwd -id "$panel" -silent -out "$out/tray.xwd"
else
  echo "FAILED: no tray icon in the panel"
  status=1
fi
kill "$app_pid" "$trayer_pid"
wait "$app_pid" "$trayer_pid" 2>/dev/null || true

# 2. Without a tray host: the small window, captioned with the document title.
"$binary" >"$out/letterweb-window.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
if window=$(wait_for letterweb_windows) && grep -q ' - Letterweb Server"' <<<"$window"; then
  echo "window: $window"
  xwd -root -silent -out "$out/window.xwd"
else
  echo "FAILED: no window captioned \"... - Letterweb Server\""
  status=1
fi

echo "screenshots and logs in $out"
exit $status
