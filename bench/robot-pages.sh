#!/usr/bin/env bash
# The robot's CPU per page end to end (fetch from a local web server, shrink, fetch and recompress
# the resources, pack, cut, compose the reply mails), and the bytes of the images it sends in lean
# mode against the same images as served. nginx on loopback serves the page corpus and the photo
# site of bench/fixtures/photo-site, whose photographs come from Debian's mate-backgrounds (one
# is served as PNG, made here with vips); letterweb_bench_robot_pages does the robot's part.
#
#   bench/robot-pages.sh [PAGE...]          every corpus page, or the named ones
#   BENCH_RUNS=5 bench/robot-pages.sh       runs per page (default 3; best and median printed)
#   LETTERWEB_BUILD=build-rel bench/robot-pages.sh
#
# It judges no time: targets are read off the medians it prints.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${LETTERWEB_BUILD:-$root/build}
program=$build/bench/letterweb_bench_robot_pages
corpus=${ROAD_CORPUS:-$(dirname "$root")/shared/corpus/pages}
photos=${BENCH_PHOTOS:-/usr/share/backgrounds/mate}
runs=${BENCH_RUNS:-3}

tmp=$(mktemp -d /tmp/letterweb-robot-pages.XXXXXX)
source "$here/lib.sh"
require_tools nginx vips
[ -x "$program" ] || { echo "no $program: build it with -DLETTERWEB_BENCH=ON first" >&2; exit 2; }
[ -d "$corpus" ] || { echo "no corpus at $corpus" >&2; exit 2; }
[ -d "$photos/nature" ] || { echo "no photographs at $photos: install mate-backgrounds" >&2; exit 2; }

nginx_pid=
cleanup() {
    stop_pid "$nginx_pid"
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ $# -gt 0 ]; then
    pages=("$@")
else
    mapfile -t pages < <(cd "$corpus" && for d in */; do [ -f "$d/source.html" ] && echo "${d%/}"; done)
fi

# --- the site: the corpus as it is, the photo site with its pictures
www=$tmp/www
mkdir -p "$www/photo-site/photos"
ln -s "$corpus" "$www/corpus"
cp "$here/fixtures/photo-site/index.html" "$here/fixtures/photo-site/site.css" "$www/photo-site/"
for photo in Storm GreenMeadow Garden TwoWings YellowFlower LadyBird Dune Blinds Wood Aqua; do
    cp "$photos/nature/$photo.jpg" "$www/photo-site/photos/"
done
cp "$photos/abstract/Silk.png" "$www/photo-site/photos/"
vips copy "$photos/nature/RainDrops.jpg" "$www/photo-site/photos/RainDrops.png"

web_port=$(free_port)
mkdir -p "$tmp/nginx"
static_nginx_conf "$tmp/nginx" "$www" "$web_port" "text/html html; text/css css; image/jpeg jpg; image/png png;"
"${server_cpu[@]}" nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
wait_port "$web_port" "$nginx_pid" || die "nginx did not start"

urls=()
for name in "${pages[@]}"; do urls+=("http://127.0.0.1:$web_port/corpus/$name/source.html"); done
# The corpus names style sheets and images on other sites, which cannot be reached from here; a
# resolver that times out would make each of them cost seconds of waiting (not CPU). As root, the
# program runs with a resolver on loopback where none answers, so such a name fails at once.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    echo "nameserver 127.0.0.1" >"$tmp/resolv.conf"
    robot() {
        "${client_cpu[@]}" unshare -m sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' \
            "$tmp/resolv.conf" "$program" "$@"
    }
else
    robot() { "${client_cpu[@]}" "$program" "$@"; }
fi

echo "=== the corpus, text mode"
robot text "$runs" "${urls[@]}" | tee "$tmp/text.txt"
echo
echo "=== the corpus, lean mode (its style sheets and images live on other sites: not sent)"
robot lean "$runs" "${urls[@]}" | tee "$tmp/lean.txt"
echo
echo "=== the photo site, lean mode (resource budget raised so that every image is sent)"
photo_site=http://127.0.0.1:$web_port/photo-site/index.html
BENCH_RESOURCE_KB=8192 robot lean "$runs" "$photo_site" | tee "$tmp/photos.txt"
served=0
for f in "$www"/photo-site/photos/*; do served=$((served + $(stat -L -c %s "$f"))); done
echo "every photograph of the site as served: $served bytes"
echo
echo "summary ($pinning):"
grep -h '^median' "$tmp/text.txt" "$tmp/lean.txt" "$tmp/photos.txt" | sed 's/^/  /'
grep -h '^images' "$tmp/photos.txt" | sed 's/^/  photo site /'
