#!/usr/bin/env bash
# Builds and runs the whole test suite with the compilers that CC and CXX
# name (the system's by default), step by step:
#   release   an optimised build (build/release), all its tests;
#   memcheck  the unit tests of that build again under valgrind's memcheck;
#   sanitize  AddressSanitizer + UndefinedBehaviorSanitizer (build/sanitize);
#   thread    ThreadSanitizer (build/thread), without the one large-order test;
#   fuzz      the libFuzzer target for two minutes (build/fuzz, scripts/fuzz.sh;
#             always clang).
# Every sanitizer stops at its first report, so any report fails the run.
# Give step names to run only those; with clang the trees are build/clang/*
# (the fuzz step's is build/fuzz whatever the compiler):
#   scripts/test.sh
#   CC=clang CXX=clang++ scripts/test.sh release sanitize
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh
require "${test_packages[@]}"
jobs=$(nproc 2>/dev/null || echo 2)
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(release memcheck sanitize thread fuzz)
case "$(basename "${CXX:-c++}")" in
  clang*) root=build/clang ;;
  *) root=build ;;
esac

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

for step in "${steps[@]}"; do
  echo "== test step: $step ($root)"
  started=$SECONDS
  case $step in
    release)
      build "$root/release" -DCMAKE_BUILD_TYPE=Release
      check "$root/release" -LE memcheck
      ;;
    memcheck)
      if command -v valgrind >/dev/null; then
        build "$root/release" -DCMAKE_BUILD_TYPE=Release
        check "$root/release" -L memcheck
      else
        echo "valgrind is missing: the memcheck step is skipped" >&2
      fi
      ;;
    sanitize)
      build "$root/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=address,undefined
      ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        check "$root/sanitize"
      ;;
    thread)
      build "$root/thread" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=thread
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 check "$root/thread" -LE large
      ;;
    fuzz)
      scripts/fuzz.sh "${TARVIK_FUZZ_SECONDS:-120}"
      ;;
    *)
      echo "unknown test step: $step (release, memcheck, sanitize, thread, fuzz)" >&2
      exit 2
      ;;
  esac
  echo "== test step: $step ($root) passed in $((SECONDS - started)) s"
done
