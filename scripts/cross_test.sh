#!/usr/bin/env bash
# Cross builds the library and its tests for another target and runs the
# tests through the toolchain file's emulator, qemu-user (for i686 the
# target's own loader where this host runs 32-bit programs), in
# build/cross-TARGET:
#   scripts/cross_test.sh aarch64                 NEON kernels, 128 KiB minimum stacks
#   scripts/cross_test.sh s390x                   big-endian
#   scripts/cross_test.sh i686                    32-bit x86, SSE2 maths
#   scripts/cross_test.sh s390x differential      only the programs that compare
#                                                 results bit for bit, and their tests
# Tests that need valgrind, Python, sanitizers or the host's installed
# package are not registered in cross builds. TARVIK_JOBS sets the
# parallelism (default: the CPUs this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/cross_test.sh aarch64|s390x|i686 [differential]}
scope=${2:-all}
toolchain=cmake/toolchains/$target.cmake
if [ ! -f "$toolchain" ]; then
  echo "no toolchain file $toolchain" >&2
  exit 2
fi
jobs=${TARVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
tree=build/cross-$target

case $scope in
  all) programs=() labels=() ;;
  differential)
    programs=(--target similarity_test scaling_test environment_test graph_test requests_test)
    labels=(-L differential)
    ;;
  *)
    echo "unknown scope $scope (all, differential)" >&2
    exit 2
    ;;
esac

start=$SECONDS
cmake -S . -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$PWD/$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DTARVIK_BUILD_TESTS=ON
configured=$SECONDS
cmake --build "$tree" -j "$jobs" "${programs[@]}"
built=$SECONDS
ctest --test-dir "$tree" --output-on-failure -j "$jobs" "${labels[@]}"
echo "$target ($scope): configure $((configured - start)) s, build $((built - configured)) s," \
  "tests $((SECONDS - built)) s"
