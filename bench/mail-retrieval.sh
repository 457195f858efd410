#!/usr/bin/env bash
# One retrieval pass over 1,000 agora replies with 1,000 matching requested rows in the cache:
# from a Maildir inbox, then over IMAP from Dovecot on loopback (scripts/mail-servers.sh). Prints
# the time and the peak resident memory of each pass, beside the targets (Maildir <= 1 s, IMAP
# <= 2 s), then the same pass without the mail worker (--direct) to show what the worker costs.
# It judges no time: it exits non-zero only when a pass did not store every page and
# delete every reply, or when something could not be set up.
#
#   bench/mail-retrieval.sh                 builds build-bench-mail/ (Release) and runs
#   LETTERWEB_BUILD=DIR bench/mail-retrieval.sh   another build folder (configured here too)
#
# Knobs: BENCH_REPLIES (default 1000), BENCH_PAGE_BYTES (page size per reply, default 3000).
# The IMAP run needs root (Exim's -C configuration in mail-servers.sh) and the packages of
# scripts/install-deps.sh --test; without root it is left out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LETTERWEB_BUILD:-$root/build-bench-mail}
replies=${BENCH_REPLIES:-1000}
pageBytes=${BENCH_PAGE_BYTES:-3000}

echo "== building $build"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLETTERWEB_TESTS=OFF -DLETTERWEB_BENCH=ON \
    >"$build/bench-configure.log" 2>&1 || { tail -n 30 "$build/bench-configure.log"; exit 1; }
cmake --build "$build" --target letterweb_bench_retrieval >"$build/bench-build.log" 2>&1 ||
    { tail -n 30 "$build/bench-build.log"; exit 1; }
bench=$build/bench/letterweb_bench_retrieval

echo "== Maildir inbox, $replies replies (target <= 1 s)"
"$bench" --inbox maildir --count "$replies" --page-bytes "$pageBytes"
echo "   the same without the worker"
"$bench" --inbox maildir --count "$replies" --page-bytes "$pageBytes" --direct 1

if [ "$(id -u)" -ne 0 ]; then
    echo "== IMAP inbox: left out (the test servers need root)"
    exit 0
fi

echo "== IMAP inbox (Dovecot on loopback), $replies replies (target <= 2 s)"
servers=$(LW_MAIL_WATCH_PID=$$ bash "$root/scripts/mail-servers.sh" start)
eval "$servers"
trap 'bash "$root/scripts/mail-servers.sh" stop "$LW_MAIL_DIR"' EXIT
owner=$(stat -c %u:%g "$LW_MAIL_MAILDIR")
"$bench" --inbox "imap://127.0.0.1:$LW_IMAP_PORT" --maildir "$LW_MAIL_MAILDIR" --owner "$owner" \
    --user "$LW_MAIL_USER" --password "$LW_MAIL_PASSWORD" --ca "$LW_MAIL_CERT" \
    --count "$replies" --page-bytes "$pageBytes"
echo "   the same without the worker"
"$bench" --inbox "imap://127.0.0.1:$LW_IMAP_PORT" --maildir "$LW_MAIL_MAILDIR" --owner "$owner" \
    --user "$LW_MAIL_USER" --password "$LW_MAIL_PASSWORD" --ca "$LW_MAIL_CERT" \
    --count "$replies" --page-bytes "$pageBytes" --direct 1
