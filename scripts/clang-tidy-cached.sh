#!/usr/bin/env bash
# clang-tidy with a cache of clean results, for CMAKE_CXX_CLANG_TIDY:
#   clang-tidy-cached.sh CLANG_TIDY [TIDY OPTIONS...] SOURCE -- COMPILER FLAGS...
# clang-tidy costs several seconds a file, mostly walking the Qt and system headers, and a
# compiler cache cannot keep its verdict. A file whose preprocessed text (comments kept, so that
# NOLINT markers count), compile flags, tidy options, .clang-tidy and clang-tidy version were all
# seen clean before is not checked again (paths taken relative to the tree, as the compiler
# cache does). Only clean results are kept: a file with findings is
# checked every time until it is clean.
set -uo pipefail
tidy=$1
shift
tidy_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    tidy_args+=("$1")
    shift
done
shift # the "--"
compile=("$@")

# The same compile, preprocessed to stdout: without the object, the dependency file and -c.
preprocess=()
skip=0
for arg in "${compile[@]}"; do
    if [ $skip = 1 ]; then
        skip=0
        continue
    fi
    case $arg in
    -o | -MF | -MT | -MQ) skip=1 ;;
    -c | -MD | -MMD) ;;
    *) preprocess+=("$arg") ;;
    esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
# Sources that Qt's tools generate (moc, rcc) follow Qt's conventions, not ours.
case ${tidy_args[${#tidy_args[@]}-1]} in
*_autogen/* | */.rcc/*) exit 0 ;;
esac
cache=${LETTERWEB_TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/letterweb-tidy}
# Paths are taken relative to the build folder (the build runs this from its top) and to the
# tree, so that another clone or build folder finds the same keys.
key=$({
    "$tidy" --version
    cat "$root/.clang-tidy"
    printf '%s\n' "${tidy_args[@]}" "${preprocess[@]}"
    "${preprocess[@]}" -E -C -o - 2>/dev/null || echo "preprocessing failed $RANDOM$RANDOM"
} | sed -e "s|$PWD|@build|g" -e "s|$root|@tree|g" | sha256sum | cut -c1-40)

if [ -e "$cache/$key" ]; then
    exit 0
fi

output=$("$tidy" "${tidy_args[@]}" -- "${compile[@]}" 2>&1)
status=$?
# clang-tidy reports how many warnings it suppressed in headers not ours; show only findings.
filtered=$(printf '%s\n' "$output" | grep -v -E '^([0-9]+ warnings? generated\.|Suppressed [0-9]+ warnings|Use -header-filter=|$)')
# CMake shows what the check prints on stdout, and its stderr only when it fails.
if [ -n "$filtered" ]; then
    printf '%s\n' "$filtered"
fi
if [ $status = 0 ] && ! printf '%s\n' "$output" | grep -q -E ': (warning|error):'; then
    mkdir -p "$cache" && touch "$cache/$key"
fi
exit $status
