# shellcheck shell=bash
# The configuration of the quick build that scripts/run.sh makes in a new build/, sourced by it
# and by scripts/test.sh, which builds it too so that CI sees it compile. No tests; -O1 without
# debug information (half the compile time of -O2 -g); a unity build, which compiles each
# folder's sources as one file and so reads Qt's and vmime's headers once (about 60 % less
# compile time).
# shellcheck disable=SC2034
quick_build_options=(
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" -DLETTERWEB_TESTS=OFF
    -DCMAKE_UNITY_BUILD=ON
)
