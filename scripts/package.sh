#!/usr/bin/env bash
# Builds the Debian packages letterweb and letterweb-robot (and their -dbgsym companions) from
# this tree, committed or not, into dist/, then checks them with lintian: an error fails the
# script, warnings are printed. Install with "sudo apt install ./dist/letterweb_*.deb".
#
# The build runs dpkg-buildpackage on a copy of the tree in build-package/, so that nothing is
# written beside the tree; the compiler cache of the other builds is used (scripts/test.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" --package

# One version: the project's, which the changelog must name.
version=$(sed -n 's/^project(Letterweb VERSION \([^ ]*\) .*/\1/p' "$root/CMakeLists.txt")
packaged=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
if [ "$version" != "$packaged" ]; then
    echo "package.sh: CMakeLists.txt says $version, debian/changelog $packaged: add a changelog entry" >&2
    exit 1
fi

work=$root/build-package
rm -rf "$work"
mkdir -p "$work/src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -I{} sh -c '[ -e "{}" ] && printf "%s\0" "{}"' | tar --null -T - -cf -) |
    tar -C "$work/src" -xf -

# debhelper gives the build a HOME of its own; the compiler cache stays the user's.
if command -v ccache >/dev/null; then
    export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
    export CCACHE_BASEDIR=$work/src CCACHE_NOHASHDIR=true
fi
(cd "$work/src" && dpkg-buildpackage --build=binary --no-sign -j"$(nproc)")

mkdir -p "$root/dist"
rm -f "$root/dist/letterweb"*"_${version}_"*.deb "$root/dist/letterweb_${version}_"*.{changes,buildinfo}
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$root/dist/"
rm -rf "$work"

changes=$(ls "$root/dist/letterweb_${version}_"*.changes)
echo "== lintian"
lintian --fail-on error --display-info "$changes" && status=0 || status=$?
echo "== packages in dist/"
ls -l "$root/dist/letterweb"*"_${version}_"*.deb
exit "$status"
