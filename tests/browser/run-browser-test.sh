#!/usr/bin/env bash
# Runs a browser test: Debian's Chromium, headless, with a fresh Letterweb as its proxy.
# Usage: run-browser-test.sh LETTERWEB_BINARY WORK_DIR [SPEC] (SPEC: local-pages.test.js unless given)
# Exit 77 (skipped) only when no Chromium is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
letterweb=$1
work=$2
spec=${3:-local-pages.test.js}

chromium=$(command -v chromium || true)
if [ -z "$chromium" ]; then
    echo "chromium is not installed: browser test skipped"
    exit 77
fi

# playwright-core from the project's own lock file, installed next to the build, never a browser.
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$work/"
    (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --silent)
fi

exec node "$here/$spec" "$letterweb" "$work" "$chromium"
