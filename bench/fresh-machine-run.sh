#!/usr/bin/env bash
# How long a new user waits: a fresh Debian 12 (bookworm, minbase) chroot gets a copy of this
# tree and runs the README's first command, scripts/run.sh, as root; the clock stops when
# Letterweb prints where it listens. Prints the seconds to listening and the time of each step
# (apt, configure, build). Needs debootstrap and a reachable Debian archive; root.
#
#   bench/fresh-machine-run.sh [FOLDER]     FOLDER (default /work/chroot-run-XXXX) is made anew
#
# Knobs: LW_CHROOT_BASE, a tarball of a pristine chroot to unpack instead of running debootstrap
# (made with `tar -C FOLDER -cf base.tar .`); LW_CHROOT_KEEP=1 keeps the folder; LW_DEBIAN_MIRROR;
# LW_TREE, a folder holding another tree to try (an older commit: `git archive COMMIT | tar -x`);
# LW_RUN_PORT, a port other than 8080 (settings written before the run), so that two runs, an
# old tree's and a new one's, can go side by side under the same load.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine-run.sh: must run as root" >&2; exit 2; }
dir=${1:-$(mktemp -d /work/chroot-run-XXXX)}
mirror=${LW_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$dir"
chmod 755 "$dir" # mktemp's 0700 would lock apt's download user out of the new system

mounted=()
cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
    if [ "${LW_CHROOT_KEEP:-0}" != 1 ]; then rm -rf "$dir"; else echo "chroot kept in $dir"; fi
}
trap cleanup EXIT

if [ -n "${LW_CHROOT_BASE:-}" ]; then
    tar -C "$dir" -xf "$LW_CHROOT_BASE"
else
    debootstrap --variant=minbase bookworm "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 ||
        { echo "debootstrap failed: $dir.debootstrap.log" >&2; exit 1; }
fi
for fs in proc sys dev dev/pts; do
    mkdir -p "$dir/$fs"
    mount --bind "/$fs" "$dir/$fs"
    mounted+=("$dir/$fs")
done
cp /etc/resolv.conf "$dir/etc/resolv.conf"

# The tree as a user gets it: the tracked files and the changes not yet committed, no build output.
mkdir -p "$dir/root/letterweb"
if [ -n "${LW_TREE:-}" ]; then
    tar -C "$LW_TREE" -cf - . | tar -C "$dir/root/letterweb" -xf -
else
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -I{} sh -c '[ -e "{}" ] && printf "%s\0" "{}"' | tar --null -T - -cf -) |
        tar -C "$dir/root/letterweb" -xf -
fi
if [ -n "${LW_RUN_PORT:-}" ]; then
    mkdir -p "$dir/root/.config/MURO/Letterweb Proxy"
    printf '[Server]\nPort=%s\n' "$LW_RUN_PORT" >"$dir/root/.config/MURO/Letterweb Proxy/Gateway.conf"
fi

# Another program of this machine may hold port 8080: the chroot shares its network.
log=$dir/root/run.log
load_before=$(cut -d' ' -f1 /proc/loadavg)
start=$(date +%s.%N)
set +e
chroot "$dir" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    bash -c 'cd /root/letterweb && exec bash scripts/run.sh' >"$log" 2>&1 &
pid=$!
since() { awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }'; }
result='' compiling='' cpu=''
while kill -0 "$pid" 2>/dev/null; do
    # Ninja's first line: the packages are in and the tree is configured.
    [ -z "$compiling" ] && grep -q '^\[1/' "$log" && compiling=$(since)
    if grep -q '^  proxy: .*port' "$log"; then
        result=$(since)
        # chroot, env, both shells and run.sh exec each other: one process, whose finished
        # children (apt, cmake, the compilers) add up in its fields 16 and 17.
        cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($16 + $17) / hz }' "/proc/$pid/stat")
        break
    fi
    grep -q 'NOT LISTENING' "$log" && break
    sleep 0.5
done
# letterweb ends cleanly on SIGTERM; run.sh exec'd it, so the chroot's process is the program.
kill -TERM "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
set -e
grep -E '^\[[0-9]+/[0-9]+\]' "$log" | tail -1 || true
grep -E 'Setting up|^  proxy:' "$log" | tail -3 || true
if [ -z "$result" ]; then
    echo "Letterweb did not come up; the log:" >&2
    tail -40 "$log" >&2
    exit 1
fi
echo "packages installed: $(chroot "$dir" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed')"
echo "disk used by the chroot: $(du -smx --exclude=root/letterweb "$dir" | cut -f1) MB"
echo "seconds to the first compile (packages installed, tree configured): ${compiling:-?}"
echo "CPU seconds of the set-up and build (user + system): ${cpu:-?}"
echo "load average (1 min) at the start, at the end: $load_before, $(cut -d' ' -f1 /proc/loadavg)"
echo "seconds to listening: $result"
