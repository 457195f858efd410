#!/usr/bin/env bash
# Installs the Debian packages Letterweb needs, in sets:
#   scripts/install-deps.sh             building and running it (scripts/run.sh)
#   scripts/install-deps.sh --test      also the test and benchmark tools (scripts/test.sh, CI)
#   scripts/install-deps.sh --package   also the Debian packaging tools (scripts/package.sh)
# The flags combine. Safe to run again: only what is missing is installed.
set -euo pipefail

# Compiler, build tools and the libraries the program and the robot link. libgl-dev: Qt's Gui
# package looks for OpenGL when the desktop module is configured. libqt6svg6: the desktop face
# draws its SVG icons with it. ca-certificates: verified TLS to mail servers and, for the
# robot, to web sites. gumbo (an HTML5 parser): the robot's shrinking of pages. zstd: a refreshed
# page sent as its difference from the one the gateway holds.
packages=(
  build-essential cmake ninja-build ccache pkg-config
  qt6-base-dev libgl-dev libqt6svg6
  libsqlite3-dev qtkeychain-qt6-dev
  libvmime-dev libgnutls28-dev libcurl4-openssl-dev libbrotli-dev libzstd-dev
  libgumbo-dev
  ca-certificates
)

# Everything the tests and benchmarks start or check with: formatting and static analysis,
# GoogleTest, the fuzzers' clang, real mail servers (Dovecot, Exim) and a web server (nginx),
# a load generator, browsers (Chromium, driven by playwright-core installed with npm from
# tests/browser; certutil puts the local certificate authority in its store), Xvfb for the
# screenshots (xvfb-run needs xauth), a headless Secret Service (gnome-keyring on a private
# D-Bus), the desktop's validators for the installed files, groff to render the man pages.
test_packages=(
  # Images to WebP (shrink/): about 170 packages, which nothing but its tests and bench links yet.
  libvips-dev
  clang-format clang-tidy clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  sqlite3 gnome-keyring dbus
  desktop-file-utils shared-mime-info libxml2-utils groff-base
  dovecot-imapd dovecot-pop3d exim4-daemon-light openssl iproute2
  nginx wrk curl procps util-linux brotli
  chromium nodejs libnss3-tools
  xvfb xauth
  # A second real browser and the mail tools people use, run on the README's own recipes by
  # tests/browser/run-firefox-test.sh and the mail-tools road of tests/e2e (procmail is
  # fetchmail's mda there).
  firefox-esr msmtp isync fetchmail procmail
)

# Debian packaging (scripts/package.sh): debhelper drives the build, lintian checks the result.
package_packages=(
  debhelper lintian
)

for flag in "$@"; do
  case "$flag" in
  --test)
    packages+=("${test_packages[@]}")
    # Some machines carry a Node.js build that brings its own npm; Debian's npm only if not.
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  --package) packages+=("${package_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [--test] [--package]" >&2
    exit 2
    ;;
  esac
done


if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
