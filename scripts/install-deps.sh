#!/usr/bin/env bash
# Installs every Debian package Letterweb needs to build, run, test and benchmark.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang-format clang-tidy
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libsqlite3-dev sqlite3
  qtkeychain-qt6-dev gnome-keyring dbus
  libqt6svg6 desktop-file-utils shared-mime-info libxml2-utils
  libvmime-dev libgnutls28-dev libcurl4-openssl-dev
  dovecot-imapd dovecot-pop3d exim4-daemon-light openssl ca-certificates iproute2
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  nginx wrk curl procps util-linux
  chromium nodejs libnss3-tools
  xvfb xauth
)
# The options sheet's screenshots are taken on Xvfb (xvfb-run needs xauth).
# The browser test drives Chromium with playwright-core, installed by npm from tests/browser;
# certutil (libnss3-tools) puts the local certificate authority in its certificate store.
# Some machines carry a Node.js build that brings its own npm; Debian's npm is only added if not.
command -v npm >/dev/null 2>&1 || packages+=(npm)

# Test tools: a second real browser and the mail tools people use, run on the README's own
# recipes by tests/browser/run-firefox-test.sh and the mail-tools road of tests/e2e (procmail is
# fetchmail's mda there).
packages+=(firefox-esr msmtp isync fetchmail procmail)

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
