#!/usr/bin/env bash
# Tries the Debian packages in dist/ as a new user of them would, on a fresh Debian 12 booted
# with systemd in a container (systemd-nspawn, sharing this machine's network):
#   1. apt installs letterweb (without its recommended desktop libraries) and letterweb-robot
#      from dist/ and pulls what they need; --help, the man pages and a headless start answer;
#   2. the system gateway, set up as the README says, starts under its sandbox, serves a
#      request through the proxy (the request mail lands in its Outbox), reloads on a change,
#      makes its certificate authority; the robot's system unit starts with its password as a
#      credential; systemd rates both units;
#   3. apt remove leaves only the data and the settings in /etc; apt purge leaves nothing of
#      ours in /etc.
# Prints each step and what it saw; exits non-zero at the first failure. Root, debootstrap,
# systemd-container; LW_CHROOT_BASE as in bench/fresh-machine-run.sh (a tarball of a chroot
# with systemd, systemd-sysv, dbus, curl, procps, iproute2 and man-db installed).
#
#   scripts/package-check.sh [PORT]     PORT for the gateway (default 18080: not the host's 8080)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
port=${1:-18080}
[ "$(id -u)" -eq 0 ] || { echo "package-check.sh: must run as root" >&2; exit 2; }
bash "$root/scripts/install-deps.sh" --package
debs=("$root"/dist/letterweb_*.deb "$root"/dist/letterweb-robot_*.deb)
for deb in "${debs[@]}"; do [ -f "$deb" ] || { echo "no $deb: run scripts/package.sh" >&2; exit 2; }; done

dir=$(mktemp -d /var/tmp/letterweb-package-check.XXXXXX)
# The container's root: mktemp makes it 0700, which locks every user but root out of the whole
# system inside (D-Bus, apt's sandbox, the services' own users).
chmod 755 "$dir"
nspawn=
cleanup() {
    [ -n "$nspawn" ] && kill "$nspawn" 2>/dev/null && wait "$nspawn" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

if [ -n "${LW_CHROOT_BASE:-}" ]; then
    tar -C "$dir" -xf "$LW_CHROOT_BASE"
else
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl,procps,iproute2,man-db \
        bookworm "$dir" "${LW_DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$dir.log" 2>&1
    rm -f "$dir.log"
fi
cp /etc/resolv.conf "$dir/etc/resolv.conf"
cp "${debs[@]}" "$dir/root/"

systemd-nspawn --register=no --keep-unit --quiet -D "$dir" -b --console=passive >/dev/null 2>&1 &
nspawn=$!
leader=
for _ in $(seq 100); do
    leader=$(pgrep -P "$nspawn" -x systemd || true)
    [ -n "$leader" ] && break
    sleep 0.2
done
[ -n "$leader" ] || { echo "the container did not boot" >&2; exit 1; }
inside() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
inside systemctl is-system-running --wait >/dev/null || true

step() { echo; echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
# Every file outside the package managers' own records: what is ours after a removal shows here.
snapshot() {
    inside sh -c 'find /etc /usr /var/lib /lib -xdev 2>/dev/null | sort' |
        grep -v -e '^/var/lib/dpkg' -e '^/var/lib/apt' -e '^/var/cache/' -e '^/var/lib/systemd/timers' \
            -e '^/etc/mtab$' -e '^/etc/systemd/system/multi-user.target.wants$' || true
}

step "1. apt install (no recommended packages)"
snapshot >"$dir.before"
inside sh -c 'cd /root && apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ./letterweb_*.deb ./letterweb-robot_*.deb' |
    tail -3
inside letterweb --version
inside letterweb-robot --version
inside sh -c 'letterweb --help | head -3'
inside sh -c 'MANWIDTH=80 man letterweb 2>/dev/null | grep -A2 "^SERVICES"' || fail "man letterweb"
inside sh -c 'MANWIDTH=80 man letterweb-robot 2>/dev/null | head -5'
inside sh -c "mkdir -p /tmp/u && cd /tmp/u && HOME=/tmp/u XDG_CONFIG_HOME=/tmp/u/c XDG_DATA_HOME=/tmp/u/d \
    letterweb --set Server/Port $((port + 1)) >/dev/null && HOME=/tmp/u XDG_CONFIG_HOME=/tmp/u/c XDG_DATA_HOME=/tmp/u/d \
    letterweb --create-default-cache && (HOME=/tmp/u XDG_CONFIG_HOME=/tmp/u/c XDG_DATA_HOME=/tmp/u/d \
    timeout -s TERM 3 letterweb >/tmp/u/log 2>&1; true) && grep -E 'proxy:|desktop' /tmp/u/log" ||
    fail "a headless start as a user"

step "2. the system gateway"
lw() { inside env XDG_CONFIG_HOME=/etc/letterweb XDG_RUNTIME_DIR=/run/letterweb letterweb "$@"; }
lw --set Server/Port "$port"
lw --set Server/Listen '*'
lw --set Gateway/UserAddress ship@example.org
inside systemctl enable --now letterweb-gateway 2>&1 | tail -1
for _ in $(seq 50); do inside ss -Hltn "sport = :$port" | grep -q . && break; sleep 0.2; done
inside systemctl --no-pager --lines=0 status letterweb-gateway | head -4
inside journalctl -u letterweb-gateway --no-pager -o cat | grep -E 'proxy:|cache:|mail:' || fail "no start block"
pid=$(inside systemctl show -P MainPID letterweb-gateway)
inside ps -o user=,uid=,comm= -p "$pid"
inside grep -E '^(CapEff|NoNewPrivs|Seccomp):' "/proc/$pid/status"
answer=$(inside curl -s -x "http://127.0.0.1:$port" http://example.org/x)
grep -q 'Request successfully sent' <<<"$answer" || fail "the proxy's answer: $answer"
echo "proxy: Request successfully sent"
inside sh -c 'sleep 2; ls -l /var/lib/letterweb/ /var/lib/letterweb/Outbox/new | head -12'
# The sandbox: the service sees the system read only and no home folders.
inside nsenter --target "$pid" --mount -- sh -c 'touch /etc/x 2>&1; ls /home /root 2>&1 | head -2' || true
lw --set Server/HTTPS on
sleep 1
inside journalctl -u letterweb-gateway --no-pager -o cat | tail -3
inside ls -l /var/lib/letterweb/ca-cert.pem /var/lib/letterweb/ca-key.pem || fail "no authority"
answer=$(inside sh -c "cp /var/lib/letterweb/ca-cert.pem /tmp/ca.pem && curl -s --cacert /tmp/ca.pem -x http://127.0.0.1:$port https://example.org/y")
grep -q 'Request successfully sent' <<<"$answer" || fail "https through the proxy: $answer"
echo "https: Request successfully sent"
inside systemd-analyze security letterweb-gateway --no-pager | tail -1

step "2b. the robot's system unit, its password as a credential"
inside sh -c 'printf "secret\n" >/etc/letterweb/robot-password && chmod 600 /etc/letterweb/robot-password
    mkdir -p /etc/systemd/system/letterweb-robot.service.d
    printf "[Service]\nLoadCredential=password:/etc/letterweb/robot-password\n" >/etc/systemd/system/letterweb-robot.service.d/password.conf
    printf "[Mail]\nInbox=maildir:///var/lib/letterweb-robot/Inbox\nSender=maildir:///var/lib/letterweb-robot/Outbox\n[Robot]\nAddress=agora@example.org\nAllowSenders=ship@example.org\nUserName=robot\nPasswordFile=/run/credentials/letterweb-robot.service/password\n" >"/etc/letterweb/MURO/Letterweb Robot.conf"
    systemctl daemon-reload && systemctl start letterweb-robot && sleep 2'
inside journalctl -u letterweb-robot --no-pager -o cat | tail -3
inside systemctl is-active letterweb-robot || fail "the robot is not running"
inside sh -c 'ls -l /run/credentials/letterweb-robot.service/'
pid=$(inside systemctl show -P MainPID letterweb-robot)
inside ps -o user=,uid=,comm= -p "$pid"
inside grep -E '^(CapEff|NoNewPrivs|Seccomp):' "/proc/$pid/status"
inside systemd-analyze security letterweb-robot --no-pager | tail -1
inside systemctl stop letterweb-robot
inside sh -c 'rm -r /etc/systemd/system/letterweb-robot.service.d "/etc/letterweb/MURO/Letterweb Robot.conf" /etc/letterweb/robot-password; systemctl daemon-reload'

step "3. apt remove, then apt purge and apt autoremove --purge (the libraries it pulled)"
inside systemctl stop letterweb-gateway
inside sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq letterweb letterweb-robot >/dev/null'
snapshot | comm -13 "$dir.before" - >"$dir.removed"
echo "left after remove (the dependencies aside):"
grep -e letterweb -e '^/etc/' "$dir.removed" | sed 's/^/  /'
grep -q '^/usr/bin/letterweb' "$dir.removed" && fail "remove left the program"
inside sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq letterweb letterweb-robot >/dev/null &&
    DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -qq >/dev/null'
snapshot | comm -13 "$dir.before" - >"$dir.purged"
echo "left after purge:"
sed 's/^/  /' "$dir.purged"
if grep -q '^/etc/' "$dir.purged"; then fail "purge left files in /etc"; fi
rm -f "$dir.before" "$dir.removed" "$dir.purged"
echo
echo "package check passed"
