#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring Secret Service,
# in a throw-away HOME, as a desktop session would provide one.
#
#   with-secret-service.sh [--silent] COMMAND...
#
# --silent: the Secret Service is there but never answers, as a keyring stuck on an unlock
# prompt nobody sees: the daemon that owns its bus name is stopped (SIGSTOP), so calls are
# queued and left unanswered. The command sees LW_SECRET_SERVICE=silent.
set -euo pipefail
LW_SECRET_SERVICE=answering
if [ "${1:-}" = --silent ]; then
    LW_SECRET_SERVICE=silent
    shift
fi
home=$(mktemp -d /tmp/letterweb-keyring.XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run LW_SECRET_SERVICE
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c '
    eval "$(printf secret | gnome-keyring-daemon --unlock --components=secrets)"
    stopped=
    if [ "$LW_SECRET_SERVICE" = silent ]; then
        # The owner of the name, once it has taken it (else the bus would start another daemon).
        for _ in $(seq 100); do
            stopped=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
                sed -n "s/.*uint32 //p")
            [ -n "$stopped" ] && break
            sleep 0.1
        done
        if [ -z "$stopped" ]; then
            echo "with-secret-service.sh: no Secret Service took its bus name" >&2
            exit 1
        fi
        kill -STOP "$stopped"
    fi
    "$@"
    status=$?
    [ -n "$stopped" ] && kill -CONT "$stopped" 2>/dev/null
    [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
    exit $status' sh "$@"
