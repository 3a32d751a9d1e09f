#!/usr/bin/env bash
# Builds and runs the whole test suite:
#   1. an optimised build (build/release), all its tests;
#   2. the unit tests of that build again under valgrind's memcheck;
#   3. AddressSanitizer + UndefinedBehaviorSanitizer (build/sanitize);
#   4. ThreadSanitizer (build/thread), without the one large-order test;
#   5. the libFuzzer target for two minutes (build/fuzz, scripts/fuzz.sh);
#   6. cross builds and their tests (build/cross-*, scripts/cross_test.sh):
#      aarch64 (NEON, under qemu-user) and i686 (natively where the host
#      runs 32-bit programs) the whole suite; s390x (big-endian, under
#      qemu-user), and i686 under qemu-user, the tests that compare results
#      bit for bit, which keeps the whole script near 12 minutes on two cores.
# Every sanitizer stops at its first report, so any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh
require "${test_packages[@]}"
jobs=$(nproc 2>/dev/null || echo 2)

build() {
  local tree=$1
  shift
  cmake -S . -B "$tree" -DTARVIK_BUILD_TESTS=ON "$@"
  cmake --build "$tree" -j "$jobs"
}
check() {
  local tree=$1
  shift
  ctest --test-dir "$tree" --output-on-failure -j "$jobs" "$@"
}

build build/release -DCMAKE_BUILD_TYPE=Release
check build/release -LE memcheck
if command -v valgrind >/dev/null; then
  check build/release -L memcheck
else
  echo "valgrind is missing: the memcheck step is skipped" >&2
fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
build build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=address,undefined
check build/sanitize

build build/thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 check build/thread -LE large

scripts/fuzz.sh "${TARVIK_FUZZ_SECONDS:-120}"

# The cross targets (their compilers and qemu-user are among the packages
# required above).
for target in aarch64 s390x i686; do
  scope=all
  if [ "$target" = s390x ]; then scope=differential; fi
  # qemu-i386 hangs in threads and forks: where the host cannot run 32-bit
  # programs itself (cmake/toolchains/i686.cmake), only the single-thread
  # differential tests.
  if [ "$target" = i686 ] && ! /usr/i686-linux-gnu/lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    scope=differential
  fi
  if [ -f "cmake/toolchains/$target.cmake" ]; then
    scripts/cross_test.sh "$target" "$scope"
  else
    echo "no toolchain file for $target: its cross step is skipped" >&2
  fi
done
