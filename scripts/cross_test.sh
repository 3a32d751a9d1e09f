#!/usr/bin/env bash
# Cross builds the library and its tests for another target and runs the
# tests under qemu-user (build/cross-TARGET):
#   scripts/cross_test.sh aarch64     NEON kernels, 128 KiB minimum stacks
#   scripts/cross_test.sh s390x       big-endian
#   scripts/cross_test.sh i686        32-bit x86
# Extra arguments go to ctest (e.g. -R Similarity). Tests that need
# valgrind, Python, sanitizers or the host's installed package are not
# registered in cross builds. TARVIK_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/cross_test.sh aarch64|s390x|i686 [ctest arguments]}
shift
toolchain=cmake/toolchains/$target.cmake
if [ ! -f "$toolchain" ]; then
  echo "no toolchain file $toolchain" >&2
  exit 2
fi
jobs=${TARVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
tree=build/cross-$target

cmake -S . -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$PWD/$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DTARVIK_BUILD_TESTS=ON
cmake --build "$tree" -j "$jobs"
ctest --test-dir "$tree" --output-on-failure -j "$jobs" "$@"
